/*
 * Has the style draw the frame of a line edit or an untitled group box once into an image, and
 * copies that image on later paints. drawPrimitive() first checks that the painter allows a plain
 * copy, then builds a key with lookKey() and asks KeptDrawings for the image; other cases go
 * straight to the style. Widgets passed to keepDrawnFrames() share one style object and so one
 * store of images.
 */
#include "KeptDrawings.h"

#include <QGroupBox>
#include <QPaintEngine>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionFrame>

QImage* keptDrawingTarget(const QPainter& painter)
{
    auto* target = painter.paintEngine()
                       ? dynamic_cast<QImage*>(painter.paintEngine()->paintDevice())
                       : nullptr;
    const QTransform placed = painter.deviceTransform();
    // A shift of (10, 4) passes; one of 10.5, which would blur the copy, or any scaling or
    // rotation gives null.
    if (!target || placed.type() > QTransform::TxTranslate || placed.dx() != qRound(placed.dx()) ||
        placed.dy() != qRound(placed.dy()))
        return nullptr;
    return target;
}

QString lookKey(QString start, std::initializer_list<qint64> parts)
{
    // The bar keeps neighbours apart: 1 and 23 give |1|23, 12 and 3 give |12|3, where bare digits
    // would be the same key.
    for (const qint64 part : parts)
        start += u'|' + QString::number(part);
    return start;
}

const QImage& KeptDrawings::drawing(const QString& look, const std::function<QImage()>& draw)
{
    auto kept = drawn_.constFind(look);
    if (kept == drawn_.cend()) {
        // With most_ at 64, the 65th look empties the store and becomes its only entry. References
        // returned earlier end there, so use one before asking for the next drawing.
        if (drawn_.size() >= most_)
            drawn_.clear();
        kept = drawn_.insert(look, draw());
    }
    return *kept;
}

namespace {

// Frames kept; an edit has two or three looks (enabled, disabled, with the focus).
constexpr qsizetype kMostFrames = 64;

// The application's style, but for the frames of line edits and group boxes, which are drawn
// once for each look into an image and drawn from there.
class KeptFrames : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        // A group box's title is drawn into its frame's place otherwise than the frame alone.
        const auto* box = qobject_cast<const QGroupBox*>(widget);
        const bool kept = element == PE_PanelLineEdit ||
                          (element == PE_FrameGroupBox && box && box->title().isEmpty());
        QImage* target = kept ? keptDrawingTarget(*painter) : nullptr;
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        // A clip of the painter's own is left to the style.
        if (!target || !frame || !option->rect.isValid() || painter->hasClipping() ||
            painter->opacity() != 1.0 ||
            painter->compositionMode() != QPainter::CompositionMode_SourceOver) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // The position is not in the key, so equal edits in different places share one image. A
        // changed palette has a new cacheKey and is drawn anew.
        const QString look =
            lookKey(QString::number(option->rect.width()) + u'|' + QString::number(element),
                    {qint64(option->rect.height()), qint64(option->state),
                     qint64(option->direction), option->palette.cacheKey(),
                     qint64(frame->lineWidth), qint64(frame->midLineWidth), qint64(frame->features),
                     qint64(frame->frameShape), qint64(target->devicePixelRatio() * 100),
                     qint64(reinterpret_cast<quintptr>(widget ? widget->metaObject() : nullptr))});
        const QImage& drawn = frames_.drawing(look, [&] {
            QImage image(option->rect.size() * target->devicePixelRatio(),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(target->devicePixelRatio());
            // A new QImage starts with undefined pixels; where the style draws nothing, the
            // background must show through.
            image.fill(Qt::transparent);
            QPainter into(&image);
            into.setRenderHints(painter->renderHints());
            QStyleOptionFrame placedAtZero = *frame;
            placedAtZero.rect.moveTopLeft(QPoint(0, 0));
            QProxyStyle::drawPrimitive(element, &placedAtZero, &into, widget);
            into.end();
            return image;
        });
        painter->drawImage(option->rect.topLeft(), drawn);
    }

private:
    // Mutable because drawPrimitive() is const, yet adds to the store.
    mutable KeptDrawings frames_{kMostFrames};
};

} // namespace

void keepDrawnFrames(QWidget& widget)
{
    // QWidget::setStyle() does not take ownership, so one style is made at the first call and
    // never deleted.
    static KeptFrames* const style = new KeptFrames;
    widget.setStyle(style);
}
