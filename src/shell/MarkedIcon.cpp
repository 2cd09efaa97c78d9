#include "shell/MarkedIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace ombrix {

namespace {

const QColor markColor(0xff, 0x7a, 0x2f);
// The ring that sets the dot off from the icon beneath it and from the panel.
const QColor ringColor(0x2a, 0x15, 0x82);

class MarkedIconEngine final : public QIconEngine {
public:
    explicit MarkedIconEngine(QIcon plain) : m_plain(std::move(plain)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override {
        m_plain.paint(painter, rect, Qt::AlignCenter, mode, state);
        // The dot's size, in the painter's device pixels, rounded so that the dot
        // sits on whole pixels and stays round at 16 px.
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        const qreal pixels = std::max(7.0 * scale, std::round(side * scale * 0.4));
        const qreal diameter = pixels / scale;
        const qreal ring = std::max(1.0, std::round(side * scale / 16.0)) / scale;
        const QRectF dot(rect.right() + 1 - diameter, rect.top(), diameter, diameter);

        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(ringColor);
        painter->drawEllipse(dot);
        painter->setBrush(markColor);
        painter->drawEllipse(dot.adjusted(ring, ring, -ring, -ring));
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        // The sizes trays ask for (and twice them): each drawn for itself.
        return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(44, 44), QSize(48, 48),
                QSize(64, 64)};
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QString key() const override { return QStringLiteral("ombrix-marked"); }
    QIconEngine *clone() const override { return new MarkedIconEngine(m_plain); }

private:
    QIcon m_plain;
};

} // namespace

QIcon markedIcon(const QIcon &plain) {
    if (plain.isNull())
        return {};
    return QIcon(new MarkedIconEngine(plain));
}

} // namespace ombrix
