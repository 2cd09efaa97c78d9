// The value rules for identifiers, proofs, revisions and sender identifiers.
// Properties: every accepted value has the exact shape its rule names, and the
// revision order is a strict order on canonical revisions.

#include "support/FuzzSupport.h"

#include "protocol/ValueRules.h"

using namespace ombrix;

namespace {

bool canonicalRevision(const QString &value) {
    if (value.isEmpty() || value.size() > 20)
        return false;
    for (const QChar c : value) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return value == QLatin1String("0") || value.at(0) != u'0';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString input = fuzz::inputText(data, size);
    // One value, or two separated by the first "|".
    const qsizetype bar = input.indexOf(u'|');
    const QString a = bar < 0 ? input : input.left(bar);
    const QString b = bar < 0 ? input : input.mid(bar + 1);

    if (rules::identifier(a) != (a.size() >= 16 && a.size() <= 128 && fuzz::isTokenText(a)))
        fuzz::propertyFailed("identifier rule", a);
    if (rules::proof(a) != (a.size() == 43 && fuzz::isTokenText(a)))
        fuzz::propertyFailed("proof rule", a);
    if (rules::canonicalSenderID(a)) {
        if (!a.startsWith(QLatin1String("ombrix_sender_")) || a.size() != 78 || a.toLower() != a
            || !fuzz::isTokenText(a))
            fuzz::propertyFailed("canonical sender identifier rule", a);
    }

    const bool accepted = rules::acceptsAuthorizationRevision(a, b);
    if (accepted && (!canonicalRevision(a) || !canonicalRevision(b)))
        fuzz::propertyFailed("a revision that is not canonical was accepted", input);
    if (canonicalRevision(a) && canonicalRevision(b)) {
        const bool bigger = a.size() != b.size() ? a.size() > b.size() : a > b;
        if (accepted != (a == b || bigger) || rules::newer(a, b) != bigger)
            fuzz::propertyFailed("revision order", input);
        if (a != b && rules::newer(a, b) == rules::newer(b, a))
            fuzz::propertyFailed("newer is not a strict order", input);
        if (!rules::acceptsAuthorizationRevision(a, a))
            fuzz::propertyFailed("a revision does not accept itself", a);
    }
    return 0;
}
