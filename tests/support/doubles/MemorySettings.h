#pragma once

// Settings held in memory.

#include "pairing/Settings.h"

#include <QHash>

namespace ombrix {

class MemorySettings final : public Settings {
public:
    QVariant value(const QString &key) const override { return m_values.value(key); }
    void setValue(const QString &key, const QVariant &value) override { m_values.insert(key, value); }

private:
    QHash<QString, QVariant> m_values;
};

} // namespace ombrix
