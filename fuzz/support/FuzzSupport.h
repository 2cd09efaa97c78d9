#pragma once

// What every fuzz program shares: a Qt application object made once, the text a
// rule is given decoded from the fuzzer's bytes, and the report of a broken
// property (an abort, so libFuzzer keeps the input that broke it).

#include "protocol/DeliveryModel.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace ombrix::fuzz {

// Makes the QCoreApplication on first use and silences Qt's messages.
void ensureApplication();

// The fuzzer's bytes as they are.
inline QByteArray bytes(const uint8_t *data, size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// A text from the fuzzer's bytes: UTF-8 in which "\uXXXX" stands for any UTF-16
// unit (so unpaired surrogates and invisible characters are easy to reach and to
// write in the dictionary); bytes that are not UTF-8 become U+FFFD.
QString text(const QByteArray &bytes);

// The prologue of a program whose input is one text: makes the application
// object and decodes the fuzzer's bytes with text().
QString inputText(const uint8_t *data, size_t size);

// Whether every character is one of A-Z a-z 0-9 _ - (the alphabet of the
// service's identifiers, proofs and references); true for the empty text.
bool isTokenText(QStringView text);

// Reports a broken property with the text that broke it and aborts.
[[noreturn]] void propertyFailed(const char *property, const QString &subject = {});

// The JSON object of a change exactly as the service would send it; reading it
// with rules::change yields the change again.
QJsonObject changeObject(const NotificationDeliveryChange &change);

namespace detail {
template<typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::exception_ptr *error, bool *done) {
    try {
        co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
} // namespace detail

// Runs a task to its end: nullptr when it succeeded, its
// exception otherwise. A task that does not end is a broken property
// (the fuzz programs' collaborators never wait).
template<typename T>
std::exception_ptr outcome(QCoro::Task<T> task) {
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::capture<T>(std::move(task), &error, &done);
    for (int round = 0; !done && round < 100; ++round)
        QCoreApplication::processEvents();
    if (!done)
        propertyFailed("a task whose collaborators never wait did not end");
    return error;
}

// A short description of an outcome, to compare two runs.
QString describe(const std::exception_ptr &error);

} // namespace ombrix::fuzz
