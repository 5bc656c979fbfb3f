#include "DBEdit.h"

#include "data/DataSource.h"
#include "data/Dataset.h"

#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionFrame>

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
        auto* target = kept && painter->paintEngine()
                           ? dynamic_cast<QImage*>(painter->paintEngine()->paintDevice())
                           : nullptr;
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        const QTransform placed = painter->deviceTransform();
        // A clip of the painter's own is left to the style.
        if (!target || !frame || !option->rect.isValid() || painter->hasClipping() ||
            placed.type() > QTransform::TxTranslate || placed.dx() != qRound(placed.dx()) ||
            placed.dy() != qRound(placed.dy()) || painter->opacity() != 1.0 ||
            painter->compositionMode() != QPainter::CompositionMode_SourceOver) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        QString key = QString::number(option->rect.width()) + u'|' + QString::number(element);
        for (const qint64 part :
             {qint64(option->rect.height()), qint64(option->state), qint64(option->direction),
              option->palette.cacheKey(), qint64(frame->lineWidth), qint64(frame->midLineWidth),
              qint64(frame->features), qint64(frame->frameShape),
              qint64(target->devicePixelRatio() * 100),
              qint64(reinterpret_cast<quintptr>(widget ? widget->metaObject() : nullptr))})
            key += u'|' + QString::number(part);
        auto drawn = frames_.constFind(key);
        if (drawn == frames_.cend()) {
            if (frames_.size() >= kMostFrames)
                frames_.clear();
            QImage image(option->rect.size() * target->devicePixelRatio(),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(target->devicePixelRatio());
            image.fill(Qt::transparent);
            QPainter into(&image);
            into.setRenderHints(painter->renderHints());
            QStyleOptionFrame placedAtZero = *frame;
            placedAtZero.rect.moveTopLeft(QPoint(0, 0));
            QProxyStyle::drawPrimitive(element, &placedAtZero, &into, widget);
            into.end();
            drawn = frames_.insert(key, image);
        }
        painter->drawImage(option->rect.topLeft(), *drawn);
    }

private:
    mutable QHash<QString, QImage> frames_;
};

} // namespace

void keepDrawnFrames(QWidget& widget)
{
    static KeptFrames* const style = new KeptFrames;
    widget.setStyle(style);
}

DBEdit::DBEdit(QWidget* parent)
    : QLineEdit(parent)
{
    keepDrawnFrames(*this);
    setReadOnly(true);
}

void DBEdit::setDataSource(DataSource* source, const QString& fieldName)
{
    if (source_)
        disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    fieldName_ = fieldName;
    if (source_) {
        connect(source_, &DataSource::dataSetChanged, this, &DBEdit::showValue);
        connect(source_, &DataSource::recordChanged, this, &DBEdit::showValue);
    }
    showValue();
}

void DBEdit::showValue()
{
    Dataset* dataset = source_ ? source_->dataSet() : nullptr;
    const Field* field = dataset && dataset->active() ? dataset->findField(fieldName_) : nullptr;
    const QString text = field ? field->asString() : QString();
    // Setting the same text again would repaint the edit, and its frame costs more to paint than
    // the rest of the window's change on a save: the record's values stay as they were posted.
    if (text == this->text() && cursorPosition() == 0 && !hasSelectedText())
        return;
    setText(text);
    setCursorPosition(0);
}
