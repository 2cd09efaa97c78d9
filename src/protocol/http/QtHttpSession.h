#pragma once

// A session of the Qt HTTP client (made by QtHttpClient). Internal to the Qt client.

#include "protocol/http/HttpSession.h"
#include "protocol/http/QtHttpClient.h"

#include <QSslConfiguration>

#include <memory>

namespace ombrix::http::detail {

struct SessionCore;

class QtSession final : public Session {
public:
    QtSession(SessionSettings settings, QtHttpClient::Options options, QSslConfiguration tls);
    // Cancels whatever still runs, unless finishAndClose() let it finish.
    ~QtSession() override;

    QCoro::Task<Response> send(Request request, qint64 bodyCap, CancellationToken token) override;
    QCoro::Task<std::unique_ptr<BodyStream>> open(Request request, CancellationToken token) override;
    void cancelAll() override;
    void finishAndClose() override;

private:
    std::shared_ptr<SessionCore> m_core;
};

} // namespace ombrix::http::detail
