#pragma once

// Recording stand-ins for the desktop pieces the shell drives.

#include "core/Async.h"
#include "core/Clock.h"
#include "protocol/http/HttpSession.h"
#include "pairing/UrlOpener.h"
#include "shell/ShellPlatform.h"

#include <QList>
#include <QThread>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

// Readable texts in test failure output.
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace ombrix::test {

class FakeTray final : public TrayItem {
public:
    // Whether a tray shows the item as soon as it is shown.
    bool available = true;
    QStringList calls;              // "toolTip", "icon", "menu", "show" in call order
    QString toolTip;
    QIcon icon;
    QList<TrayMenuRow> rows;
    QString statusTitle;
    bool shown = false;
    std::function<void()> activate;
    std::function<void(bool)> trayWatch;

    void setToolTip(const QString &text) override {
        calls << QStringLiteral("toolTip");
        toolTip = text;
    }
    void setIcon(const QIcon &value) override {
        calls << QStringLiteral("icon");
        icon = value;
    }
    void setMenu(const QList<TrayMenuRow> &value) override {
        calls << QStringLiteral("menu");
        rows = value;
        for (const auto &row : value)
            if (row.kind == TrayMenuRow::Kind::status)
                statusTitle = row.title;
    }
    void setStatusTitle(const QString &text) override { statusTitle = text; }
    void setActivation(std::function<void()> value) override { activate = std::move(value); }
    void setTrayWatch(std::function<void(bool)> value) override { trayWatch = std::move(value); }
    void show() override {
        calls << QStringLiteral("show");
        shown = true;
        if (available && trayWatch)
            trayWatch(true);
    }

    // A tray appears (true) or goes (false) after the item was shown.
    void trayChanges(bool present) {
        available = present;
        if (shown && trayWatch)
            trayWatch(present);
    }

    // Chooses the command row titled `title`; false when there is none.
    bool choose(const QString &title) {
        for (const auto &row : rows) {
            if (row.kind == TrayMenuRow::Kind::command && row.title == title) {
                row.action();
                return true;
            }
        }
        return false;
    }
};

class FakeStatusWindow final : public StatusWindow {
public:
    QList<TrayMenuRow> rows;
    QString statusTitle;
    QList<QByteArray> presented;    // the token of each present()
    QList<QByteArray> released;
    bool visible = false;

    void setRows(const QList<TrayMenuRow> &value) override {
        rows = value;
        for (const auto &row : value)
            if (row.kind == TrayMenuRow::Kind::status)
                statusTitle = row.title;
    }
    void setStatusTitle(const QString &text) override { statusTitle = text; }
    void present(const QByteArray &token) override {
        presented << token;
        visible = true;
    }
    void release(const QByteArray &token) override { released << token; }
    bool isVisible() const override { return visible; }
};

class RecordingMessages final : public MessagePresenter {
public:
    QStringList shown;
    QList<MessageSeverity> severities;
    QList<QThread *> threads;
    void show(const QString &text, MessageSeverity severity) override {
        shown << text;
        severities << severity;
        threads << QThread::currentThread();
    }
};

class RecordingBrowser final : public UrlOpener {
public:
    struct Opened {
        QUrl url;
        QByteArray activationToken;
    };
    QList<Opened> opened;
    bool accept = true;
    bool open(const QUrl &url, const QByteArray &activationToken) override {
        opened.append({url, activationToken});
        return accept;
    }
    QStringList urls() const {
        QStringList list;
        for (const auto &o : opened)
            list << o.url.toString(QUrl::FullyEncoded);
        return list;
    }
};

// Stands in for the supervisor and records what the shell asks of it.
class FakeDelivery final : public DeliveryControl {
public:
    struct Log {
        QStringList calls; // "start", "stop"
        QList<QUrl> origins;
        StatusCallback status;
        int made = 0;
    };
    explicit FakeDelivery(std::shared_ptr<Log> log) : m_log(std::move(log)) { ++m_log->made; }
    void start(const QUrl &origin, StatusCallback status) override {
        m_log->calls << QStringLiteral("start");
        m_log->origins << origin;
        m_log->status = std::move(status);
    }
    void stop() override { m_log->calls << QStringLiteral("stop"); }

private:
    std::shared_ptr<Log> m_log;
};

// An HTTP client whose calls wait until they are cancelled.
class HangingClient final : public http::Client {
public:
    int sessions = 0;
    std::unique_ptr<http::Session> makeSession(http::SessionSettings) override {
        ++sessions;
        return std::make_unique<HangingSession>();
    }

private:
    class HangingSession final : public http::Session {
    public:
        QCoro::Task<http::Response> send(http::Request, qint64, CancellationToken token) override {
            Pending<http::Response> never;
            co_return co_await never.wait(token);
        }
        QCoro::Task<std::unique_ptr<http::BodyStream>> open(http::Request, CancellationToken token) override {
            Pending<void> never;
            co_await never.wait(token);
            co_return std::unique_ptr<http::BodyStream>();
        }
        void cancelAll() override {}
        void finishAndClose() override {}
    };
};

// A monotonic clock the test moves, and a sleeper that moves it instead of waiting.
class TestClock final : public Clock {
public:
    double wall = 1.9e9;
    double monotonic = 1000.0;
    double now() const override { return wall; }
    double uptime() const override { return monotonic; }
};

class AdvancingSleeper final : public Sleeper {
public:
    explicit AdvancingSleeper(TestClock &clock) : m_clock(clock) {}
    QList<std::chrono::nanoseconds> waits;
    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override {
        waits.append(duration);
        m_clock.monotonic += std::chrono::duration<double>(duration).count();
        m_clock.wall += std::chrono::duration<double>(duration).count();
        // Resume from the event loop, as a timer would.
        Pending<void> elapsed;
        elapsed.resolve();
        co_await elapsed.wait(token);
    }

private:
    TestClock &m_clock;
};

// A sleeper whose waits end only when the test moves its time on.
class ManualSleeper final : public Sleeper {
public:
    double now = 0; // seconds
    QList<std::chrono::nanoseconds> waits;

    QCoro::Task<void> sleep(std::chrono::nanoseconds duration, CancellationToken token) override {
        waits.append(duration);
        Pending<void> elapsed;
        m_waits.push_back({now + std::chrono::duration<double>(duration).count(), elapsed});
        co_await elapsed.wait(token);
    }

    // Moves the time on by `seconds`, ending the waits that are over by then.
    void advance(double seconds) {
        now += seconds;
        for (auto it = m_waits.begin(); it != m_waits.end();) {
            if (it->first <= now) {
                it->second.resolve();
                it = m_waits.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::vector<std::pair<double, Pending<void>>> m_waits;
};

} // namespace ombrix::test
