#pragma once

#include <QByteArray>
#include <QUrl>

namespace ombrix {

// Hands a page to the user's default browser.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Whether the browser could be asked to open `url`. `activationToken`, when
    // given, lets the browser come to the front (XDG activation).
    virtual bool open(const QUrl &url, const QByteArray &activationToken = {}) = 0;
};

} // namespace ombrix
