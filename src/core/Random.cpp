#include "core/Random.h"

#include <array>

namespace ombrix {

namespace {
std::mt19937_64 seededEngine() {
    std::random_device device;
    std::array<std::random_device::result_type, 8> words{};
    for (auto &word : words)
        word = device();
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
}
} // namespace

SystemRandom::SystemRandom() : m_engine(seededEngine()) {}

double SystemRandom::uniform() { return m_unit(m_engine); }

} // namespace ombrix
