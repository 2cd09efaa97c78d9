#pragma once

// A random source that hands out the values the test chose, in order; once they
// are used up it repeats `otherwise`.

#include "core/Random.h"

#include <deque>
#include <initializer_list>

namespace ombrix {

class ChosenRandom final : public RandomSource {
public:
    explicit ChosenRandom(double otherwise = 1.0) : m_otherwise(otherwise) {}

    // Queues values to hand out before `otherwise`.
    void choose(std::initializer_list<double> values) { m_values.insert(m_values.end(), values); }
    void setOtherwise(double value) { m_otherwise = value; }
    int draws() const { return m_draws; }

    double uniform() override {
        ++m_draws;
        if (m_values.empty())
            return m_otherwise;
        const double value = m_values.front();
        m_values.pop_front();
        return value;
    }

private:
    std::deque<double> m_values;
    double m_otherwise;
    int m_draws = 0;
};

} // namespace ombrix
