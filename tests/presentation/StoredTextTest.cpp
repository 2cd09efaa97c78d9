// The files this program keeps read strictly: a text holding an unpaired surrogate
// is damage (nothing of ours writes one), while a U+FEFF reads as written, raw (as
// an earlier version wrote it) or escaped (as this one does), wherever it stands.

#include "core/Errors.h"
#include "presentation/DeliveryLedger.h"
#include "presentation/FileInteractionStore.h"
#include "presentation/FreedesktopNotificationCenter.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace ombrix;

namespace {

// Reads a file whose one text under test stands at "@"; nothing when refused.
using Reader = std::function<std::optional<QString>(const QByteArray &)>;

std::optional<QString> ledgerNote(const QByteArray &bytes) {
    try {
        return ledger::read(bytes).value(QStringLiteral("r:n")).value(QStringLiteral("note"));
    } catch (const JsonReadError &) {
        return std::nullopt;
    }
}

std::optional<QString> ledgerKey(const QByteArray &bytes) {
    try {
        const auto read = ledger::read(bytes);
        return read.isEmpty() ? QString() : read.firstKey();
    } catch (const JsonReadError &) {
        return std::nullopt;
    }
}

std::optional<QString> senderName(const QByteArray &bytes) {
    try {
        const auto read = FileInteractionStore::read(bytes);
        return read.isEmpty() ? QString() : read.first().senderDisplayName;
    } catch (const PlatformError &) {
        return std::nullopt;
    }
}

std::optional<QString> deliveredThread(const QByteArray &bytes) {
    const auto read = FreedesktopNotificationCenter::readDeliveredList(bytes);
    if (!read || read->shown.isEmpty())
        return std::nullopt;
    return read->shown.first().request.content.threadIdentifier;
}

} // namespace

TEST(StoredText, UnpairedSurrogatesAreDamageAndByteOrderMarksReadAsWritten) {
    struct File {
        const char *name;
        QByteArray text;
        Reader read;
    };
    const File files[] = {
        {"ledger value", R"({"r:n":{"revision":"1","note":"@"}})", ledgerNote},
        {"ledger key", R"({"@":{"revision":"1"}})", ledgerKey},
        {"interaction file",
         R"({"schema":"notification_interactions.v1","interactions":[{"identifier":"i","groupIdentifier":"g",)"
         R"("senderIdentifier":"s","senderDisplayName":"@","conversationIdentifier":"c"}]})",
         senderName},
        {"delivered list",
         R"({"version":2,"server":{"busId":"b","owner":":1.2"},"notifications":[{"identifier":"ombrix:v2:r:g",)"
         R"("id":3,"threadIdentifier":"@","userInfo":{"ombrixReceiverId":"r"}}]})",
         deliveredThread},
    };
    const QString feff(QChar(0xfeff));
    struct Case {
        const char *why;
        QByteArray text;
        std::optional<QString> read;
    };
    const Case cases[] = {
        {"a raw U+FEFF at the start", "\xef\xbb\xbf" "Ada", feff + "Ada"},
        {"raw ones in the middle and at the end", "A\xef\xbb\xbf" "da\xef\xbb\xbf", "A" + feff + "da" + feff},
        {"an escaped one", R"(\ufeffAda)", feff + "Ada"},
        {"half a pair", R"(Ada\ud800)", std::nullopt},
        {"the other half alone", R"(\udc00)", std::nullopt},
        {"a pair in the wrong order", R"(\udc00\ud800)", std::nullopt},
    };
    for (const auto &file : files) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(file.name) + ": " + c.why);
            QByteArray text = file.text;
            EXPECT_EQ(file.read(text.replace("@", c.text)), c.read);
        }
    }
}
