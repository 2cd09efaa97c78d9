#pragma once

// Where the applet's random draws come from. Thousands of copies talk to one
// service, so whatever they all do on a schedule (waits, stream lifetimes) is
// drawn, not fixed; tests hand in a source that answers chosen values.

#include <random>

namespace ombrix {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A number drawn uniformly from [0, 1].
    virtual double uniform() = 0;
};

// Seeded from the system's random device, so that no two copies draw alike.
class SystemRandom final : public RandomSource {
public:
    SystemRandom();
    double uniform() override;

private:
    std::mt19937_64 m_engine;
    std::uniform_real_distribution<double> m_unit{0.0, 1.0};
};

} // namespace ombrix
