#include "presentation/NotificationRemotePresentation.h"

#include <QMutex>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ombrix;

namespace {

NotificationContent titled(const char *title) {
    NotificationContent content;
    content.title = QString::fromUtf8(title);
    return content;
}

// Collects the messages of the hand-off's log category while it lives.
class LogCapture {
public:
    LogCapture() {
        s_messages.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    QStringList messages() const {
        QMutexLocker lock(&s_mutex);
        return s_messages;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (QLatin1String(context.category) != QLatin1String("com.quorvanta.ombrix.notification-extension"))
            return;
        const char *level = type == QtInfoMsg ? "info" : type == QtCriticalMsg ? "error" : "other";
        QMutexLocker lock(&s_mutex);
        s_messages.append(QString::fromLatin1(level) + u' ' + message);
    }
    static inline QMutex s_mutex;
    static inline QStringList s_messages;
    QtMessageHandler m_previous = nullptr;
};

struct Handed {
    QMutex mutex;
    QList<NotificationContent> contents;
    void operator()(const NotificationContent &content) {
        QMutexLocker lock(&mutex);
        contents.append(content);
    }
};

std::shared_ptr<NotificationRemotePresentation> presentationFor(Handed &handed) {
    return std::make_shared<NotificationRemotePresentation>(QString(64, u'a'), titled("fallback"),
                                                            [&handed](NotificationContent c) { handed(c); });
}

} // namespace

TEST(RemotePresentation, CompleteHandsOnlyOnce) {
    LogCapture log;
    Handed handed;
    auto remote = presentationFor(handed);
    EXPECT_EQ(remote->groupKey(), QString(64, u'a'));
    EXPECT_TRUE(remote->complete(titled("first")));
    EXPECT_FALSE(remote->complete(titled("second")));
    remote->finishFallback();
    ASSERT_EQ(handed.contents.size(), 1);
    EXPECT_EQ(handed.contents.first().title, QStringLiteral("first"));
    EXPECT_EQ(log.messages(), QStringList{"info extension_content_handoff"});
}

TEST(RemotePresentation, FallbackBeforeAnyHandOff) {
    LogCapture log;
    Handed handed;
    auto remote = presentationFor(handed);
    remote->finishFallback();
    EXPECT_FALSE(remote->complete(titled("late")));
    remote->finishFallback();
    ASSERT_EQ(handed.contents.size(), 1);
    EXPECT_EQ(handed.contents.first().title, QStringLiteral("fallback"));
    EXPECT_EQ(log.messages(), (QStringList{"info extension_content_handoff", "error extension_generic_fallback"}));
}

TEST(RemotePresentation, WithoutHandlerNothingIsHanded) {
    NotificationRemotePresentation remote(QString(64, u'a'), titled("fallback"), nullptr);
    EXPECT_FALSE(remote.complete(titled("first")));
}

TEST(RemotePresentation, RacingHandOffsCallTheHandlerExactlyOnce) {
    LogCapture quiet;
    for (int round = 0; round < 100; ++round) {
        Handed handed;
        auto remote = presentationFor(handed);
        std::atomic<bool> go{false};
        std::atomic<int> handedByComplete{0};
        std::thread presenter([&] {
            while (!go)
                std::this_thread::yield();
            if (remote->complete(titled("content")))
                ++handedByComplete;
        });
        std::thread host([&] {
            while (!go)
                std::this_thread::yield();
            remote->finishFallback();
        });
        go = true;
        presenter.join();
        host.join();
        ASSERT_EQ(handed.contents.size(), 1) << "round " << round;
        const QString expected = handedByComplete ? QStringLiteral("content") : QStringLiteral("fallback");
        EXPECT_EQ(handed.contents.first().title, expected);
    }
}
