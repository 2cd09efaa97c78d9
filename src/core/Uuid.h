#pragma once

#include <QString>
#include <QUuid>

namespace ombrix {

// A fresh random (version 4) UUID in canonical upper-case form, 36 characters.
inline QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The same without its hyphens: 32 upper-case hexadecimal digits.
inline QString newUuidHex() {
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

} // namespace ombrix
