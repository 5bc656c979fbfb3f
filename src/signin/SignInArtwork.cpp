#include "SignInArtwork.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRect>
#include <QString>

namespace {

// Texts drawn on the pictures.
const QString kProgramName = QStringLiteral("ZEM 19");
const QString kProgramPurpose = QStringLiteral("Учёт успеваемости");
const QString kWindowTitle = QStringLiteral("Аутентификация");
const QString kLoginCaption = QStringLiteral("Пользователь");
const QString kPasswordCaption = QStringLiteral("Пароль");
const QString kSignInCaption = QStringLiteral("Вход");
const QString kCancelCaption = QStringLiteral("Отмена");
const QString kMoreCaption = QStringLiteral("Дополнительно");
const QString kPasswordChangeHeading = QStringLiteral("Замена пароля");
const QString kNewPasswordCaption = QStringLiteral("Новый пароль");
const QString kConfirmationCaption = QStringLiteral("Подтверждение");
const QString kNewPasswordHint = QStringLiteral("Только латинские буквы, цифры и знак «_»");

// Picture sizes; the lower picture starts at this window row, overlapping the upper
// picture's last row.
constexpr QSize kUpperPictureSize{497, 278};
constexpr QSize kLowerPictureSize{497, 139};
constexpr int kLowerPictureTop = 277;

// Places of the window's edits and buttons, in window coordinates.
constexpr QRect kLoginBox{146, 202, 187, 21};
constexpr QRect kPasswordBox{146, 238, 187, 21};
constexpr QRect kNewPasswordBox{148, 309, 186, 21};
constexpr QRect kConfirmationBox{148, 345, 186, 21};
constexpr QRect kSignInFace{349, 200, 55, 20};
constexpr QRect kCancelFace{418, 199, 67, 22};
constexpr QRect kMoreFace{346, 236, 139, 22};
constexpr QRect kMessageArea{60, 107, 329, 78};

// Bands of the upper picture. The version label sits in the light strip at the top; the
// header band ends above the message area (window rows 107 to 184). With the panel closed
// the window is 273 or 275 rows high, so the divider is its bottom edge then.
constexpr int kVersionStripBottom = 27;
constexpr QSizeF kEmblemSize{42, 50};
constexpr QRect kHeaderBand{1, 28, 495, 68};
constexpr int kHeaderRuleHeight = 2;
constexpr int kDividerTop = 272;
constexpr int kFormSeparatorRow = 192;

// Bands of the lower picture, in its own coordinates.
constexpr QRect kPanelHeading{18, 8, 462, 18};
constexpr QRect kNewPasswordHintBox{352, 32, 128, 57};
constexpr int kPanelFooterHeight = 5;

// Margins of the drawn texts.
constexpr int kSideMargin = 16;
constexpr int kCaptionGap = 9;
constexpr int kSmallestPixelSize = 8;

// Colours: a navy frame and header, a gold accent, light greys behind the black messages.
constexpr QColor kNavy{0x1c, 0x33, 0x55};
constexpr QColor kNavyLight{0x2d, 0x52, 0x84};
constexpr QColor kGold{0xc8, 0xa4, 0x4d};
constexpr QColor kGoldLight{0xe8, 0xcd, 0x84};
constexpr QColor kBodyTop{0xf8, 0xfa, 0xfc};
constexpr QColor kBodyBottom{0xe6, 0xec, 0xf2};
constexpr QColor kPanelTop{0xf2, 0xf5, 0xf9};
constexpr QColor kPanelBottom{0xe3, 0xe9, 0xf0};
constexpr QColor kStrip{0xfb, 0xfc, 0xfd};
constexpr QColor kCaptionText{0x25, 0x34, 0x48};
constexpr QColor kQuietText{0x6b, 0x78, 0x8a};
constexpr QColor kHeaderSubtitle{0xd3, 0xdf, 0xee};
constexpr QColor kEditBorder{0x9a, 0xa8, 0xba};
constexpr QColor kSeparator{0xcf, 0xd7, 0xe1};
constexpr QColor kButtonTop{0xff, 0xff, 0xff};
constexpr QColor kButtonBottom{0xdf, 0xe5, 0xed};
constexpr QColor kButtonBorder{0x8c, 0x9b, 0xb0};
constexpr QColor kWatermark{0x1c, 0x33, 0x55, 0x10};

// The secondary buttons are light; the sign-in button, the usual action, is navy.
enum class ButtonTone { Primary, Secondary };

// "MS Sans Serif" is missing outside Windows: Liberation Sans keeps Arial's metrics, Arial
// serves Windows, DejaVu Sans is always present with Cyrillic, and the style hint covers a
// machine that has none of them.
QFont interfaceFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// A wider fallback face must not clip a caption, so the font shrinks until the text fits.
QFont fittedFont(QFont font, const QString& text, int width)
{
    while (font.pixelSize() > kSmallestPixelSize &&
           QFontMetrics(font).horizontalAdvance(text) > width) {
        font.setPixelSize(font.pixelSize() - 1);
    }
    return font;
}

QRect toLowerPicture(const QRect& windowRect)
{
    return windowRect.translated(0, -kLowerPictureTop);
}

QPixmap blankPicture(const QSize& size)
{
    QPixmap picture(size);
    picture.setDevicePixelRatio(1.0);
    picture.fill(kBodyTop);
    return picture;
}

void fillVertically(QPainter& painter, const QRect& area, const QColor& top, const QColor& bottom)
{
    QLinearGradient gradient(area.topLeft(), area.bottomLeft());
    gradient.setColorAt(0.0, top);
    gradient.setColorAt(1.0, bottom);
    painter.fillRect(area, gradient);
}

// The window has no border of its own, so each picture carries its share of one.
void drawSideFrame(QPainter& painter, int height)
{
    painter.fillRect(0, 0, 1, height, kNavy);
    painter.fillRect(kUpperPictureSize.width() - 1, 0, 1, height, kNavy);
}

void drawVersionStrip(QPainter& painter)
{
    const int width = kUpperPictureSize.width();
    painter.fillRect(0, 0, width, 1, kNavy);
    painter.fillRect(1, 1, width - 2, kVersionStripBottom, kStrip);

    const QRect titleArea(0, 1, width - kSideMargin, kVersionStripBottom);
    painter.setFont(interfaceFont(11));
    painter.setPen(kQuietText);
    painter.drawText(titleArea, Qt::AlignRight | Qt::AlignVCenter, kWindowTitle);
}

// Faint rings on the right of the header give the band some depth without any detail.
void drawHeaderRings(QPainter& painter, const QRect& band)
{
    const QPointF centre(band.right() - 30, band.bottom() + 40);
    painter.save();
    painter.setClipRect(band);
    painter.setBrush(Qt::NoBrush);
    for (int radius = 40; radius <= 200; radius += 22) {
        painter.setPen(QPen(QColor(255, 255, 255, 11), 6));
        painter.drawEllipse(centre, radius, radius);
    }
    painter.restore();
}

QPainterPath shieldOutline(const QRectF& box)
{
    const qreal middle = box.center().x();
    const qreal shoulder = box.top() + box.height() * 0.42;
    QPainterPath path;
    path.moveTo(box.topLeft());
    path.quadTo(middle, box.top() + box.height() * 0.08, box.right(), box.top());
    path.lineTo(box.right(), shoulder);
    path.cubicTo(box.right(), box.top() + box.height() * 0.76, middle + box.width() * 0.22,
                 box.top() + box.height() * 0.9, middle, box.bottom());
    path.cubicTo(middle - box.width() * 0.22, box.top() + box.height() * 0.9, box.left(),
                 box.top() + box.height() * 0.76, box.left(), shoulder);
    path.closeSubpath();
    return path;
}

// One page of the open book, from the spine outwards; `side` is -1 for the left page.
QPainterPath bookPage(const QPointF& spineTop, qreal width, qreal height, int side)
{
    const qreal outer = spineTop.x() + side * width;
    QPainterPath page;
    page.moveTo(spineTop);
    page.quadTo(spineTop.x() + side * width * 0.5, spineTop.y() - height * 0.22, outer,
                spineTop.y() - height * 0.08);
    page.lineTo(outer, spineTop.y() + height * 0.8);
    page.quadTo(spineTop.x() + side * width * 0.5, spineTop.y() + height * 0.7, spineTop.x(),
                spineTop.y() + height);
    page.closeSubpath();
    return page;
}

void drawOpenBook(QPainter& painter, const QPointF& spineTop, qreal pageWidth, qreal height)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xf7, 0xf3, 0xe6));
    painter.drawPath(bookPage(spineTop, pageWidth, height, -1));
    painter.drawPath(bookPage(spineTop, pageWidth, height, 1));

    painter.setPen(QPen(kNavy, 1.0));
    painter.drawLine(spineTop, spineTop + QPointF(0, height));
    for (int line = 1; line <= 3; ++line) {
        const qreal y = spineTop.y() + height * 0.2 * line;
        painter.drawLine(QPointF(spineTop.x() - pageWidth * 0.75, y - 1),
                         QPointF(spineTop.x() - pageWidth * 0.2, y));
        painter.drawLine(QPointF(spineTop.x() + pageWidth * 0.2, y),
                         QPointF(spineTop.x() + pageWidth * 0.75, y - 1));
    }
}

// The emblem: a gold-rimmed shield bearing an open book.
void drawEmblem(QPainter& painter, const QRectF& box)
{
    QLinearGradient rim(box.topLeft(), box.bottomRight());
    rim.setColorAt(0.0, kGoldLight);
    rim.setColorAt(1.0, kGold);
    painter.setPen(Qt::NoPen);
    painter.setBrush(rim);
    painter.drawPath(shieldOutline(box));

    const QRectF field = box.adjusted(3, 3.5, -3, -3.5);
    QLinearGradient fieldShade(field.topLeft(), field.bottomLeft());
    fieldShade.setColorAt(0.0, kNavyLight);
    fieldShade.setColorAt(1.0, kNavy);
    painter.setBrush(fieldShade);
    painter.drawPath(shieldOutline(field));

    const QPointF spineTop(field.center().x(), field.top() + field.height() * 0.3);
    drawOpenBook(painter, spineTop, field.width() * 0.36, field.height() * 0.36);
}

// A faint outline of the emblem behind the message area, so that the empty area at start-up
// looks intended; it stays light enough for the black messages written over it.
void drawWatermark(QPainter& painter, const QRect& area)
{
    const QSizeF size(area.height() * 0.8, area.height() * 0.95);
    QRectF box(QPointF(0, 0), size);
    box.moveCenter(QRectF(area).center());

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(kWatermark, 3.0));
    painter.drawPath(shieldOutline(box));

    const QRectF field = box.adjusted(3, 3.5, -3, -3.5);
    const QPointF spineTop(field.center().x(), field.top() + field.height() * 0.3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kWatermark);
    painter.drawPath(bookPage(spineTop, field.width() * 0.36, field.height() * 0.36, -1));
    painter.drawPath(bookPage(spineTop, field.width() * 0.36, field.height() * 0.36, 1));
}

void drawHeaderTitles(QPainter& painter, const QRect& band, int textLeft)
{
    const QRect nameArea(textLeft, band.top() + 10, band.right() - textLeft, 30);
    painter.setFont(interfaceFont(26, QFont::Bold));
    painter.setPen(Qt::white);
    painter.drawText(nameArea, Qt::AlignLeft | Qt::AlignBottom, kProgramName);

    const QRect purposeArea(textLeft, nameArea.bottom() + 3, band.right() - textLeft, 18);
    painter.setFont(interfaceFont(14));
    painter.setPen(kHeaderSubtitle);
    painter.drawText(purposeArea, Qt::AlignLeft | Qt::AlignTop, kProgramPurpose);
}

void drawHeaderBand(QPainter& painter)
{
    QLinearGradient shade(kHeaderBand.topLeft(), kHeaderBand.topRight());
    shade.setColorAt(0.0, kNavy);
    shade.setColorAt(1.0, kNavyLight);
    painter.fillRect(kHeaderBand, shade);
    painter.fillRect(kHeaderBand.left(), kHeaderBand.bottom() + 1, kHeaderBand.width(),
                     kHeaderRuleHeight, kGold);
    drawHeaderRings(painter, kHeaderBand);

    const QRectF emblem(QPointF(kSideMargin + 6, kHeaderBand.top() + 9), kEmblemSize);
    drawEmblem(painter, emblem);
    drawHeaderTitles(painter, kHeaderBand, qRound(emblem.right()) + 16);
}

// An etched line between the message area and the sign-in rows.
void drawEtchedLine(QPainter& painter, int row)
{
    const int width = kUpperPictureSize.width() - 2 * kSideMargin;
    painter.fillRect(kSideMargin, row, width, 1, kSeparator);
    painter.fillRect(kSideMargin, row + 1, width, 1, Qt::white);
}

// The white box the frameless edit covers, with a one-pixel border just outside it.
void drawEditBox(QPainter& painter, const QRect& box)
{
    painter.fillRect(box.adjusted(-1, -1, 1, 1), kEditBorder);
    painter.fillRect(box, Qt::white);
}

void drawCaption(QPainter& painter, const QString& caption, const QRect& box)
{
    const QRect area(kSideMargin, box.top(), box.left() - kCaptionGap - kSideMargin, box.height());
    painter.setFont(fittedFont(interfaceFont(13), caption, area.width()));
    painter.setPen(kCaptionText);
    painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, caption);
}

void drawCaptionedEditBox(QPainter& painter, const QString& caption, const QRect& box)
{
    drawEditBox(painter, box);
    drawCaption(painter, caption, box);
}

QLinearGradient buttonFill(const QRectF& outline, ButtonTone tone)
{
    QLinearGradient fill(outline.topLeft(), outline.bottomLeft());
    fill.setColorAt(0.0, tone == ButtonTone::Primary ? kNavyLight : kButtonTop);
    fill.setColorAt(1.0, tone == ButtonTone::Primary ? kNavy : kButtonBottom);
    return fill;
}

void drawButtonFace(QPainter& painter, const QRect& face, const QString& caption, ButtonTone tone)
{
    const QRectF outline = QRectF(face).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor(0, 0, 0, 28), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(outline.translated(0, 1), 3, 3);

    painter.setPen(QPen(tone == ButtonTone::Primary ? kNavy : kButtonBorder, 1.0));
    painter.setBrush(buttonFill(outline, tone));
    painter.drawRoundedRect(outline, 3, 3);

    const QRect textArea = face.adjusted(4, 0, -4, 0);
    painter.setFont(fittedFont(interfaceFont(12, QFont::Bold), caption, textArea.width()));
    painter.setPen(tone == ButtonTone::Primary ? QColor(Qt::white) : kCaptionText);
    painter.drawText(textArea, Qt::AlignCenter, caption);
}

void drawUpperBody(QPainter& painter)
{
    const int bodyTop = kHeaderBand.bottom() + 1 + kHeaderRuleHeight;
    fillVertically(painter, QRect(1, bodyTop, kUpperPictureSize.width() - 2, kDividerTop - bodyTop),
                   kBodyTop, kBodyBottom);
    drawWatermark(painter, kMessageArea);
    drawEtchedLine(painter, kFormSeparatorRow);
}

void drawSignInRows(QPainter& painter)
{
    drawCaptionedEditBox(painter, kLoginCaption, kLoginBox);
    drawCaptionedEditBox(painter, kPasswordCaption, kPasswordBox);
    drawButtonFace(painter, kSignInFace, kSignInCaption, ButtonTone::Primary);
    drawButtonFace(painter, kCancelFace, kCancelCaption, ButtonTone::Secondary);
    drawButtonFace(painter, kMoreFace, kMoreCaption, ButtonTone::Secondary);
}

// Below the sign-in rows: the window's bottom edge while the panel is closed, the band
// between the two pictures while it is open.
void drawDivider(QPainter& painter)
{
    painter.fillRect(0, kDividerTop, kUpperPictureSize.width(),
                     kUpperPictureSize.height() - kDividerTop, kNavy);
}

void drawLock(QPainter& painter, const QRectF& box)
{
    const QRectF body(box.left(), box.top() + box.height() * 0.45, box.width(),
                      box.height() * 0.55);
    const QRectF shackle(box.left() + box.width() * 0.2, box.top(), box.width() * 0.6,
                         box.height() * 0.8);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(kNavy, 1.6));
    painter.drawArc(shackle, 0, 180 * 16);
    painter.drawLine(QPointF(shackle.left(), shackle.center().y()),
                     QPointF(shackle.left(), body.top()));
    painter.drawLine(QPointF(shackle.right(), shackle.center().y()),
                     QPointF(shackle.right(), body.top()));

    painter.setPen(Qt::NoPen);
    painter.setBrush(kGold);
    painter.drawRoundedRect(body, 1.5, 1.5);
    painter.setBrush(kNavy);
    painter.drawEllipse(QPointF(body.center().x(), body.center().y()), 1.3, 1.3);
}

// The heading of the panel, in the manner of a group box title: icon, text, rule.
void drawPanelHeading(QPainter& painter)
{
    drawLock(painter, QRectF(kPanelHeading.left(), kPanelHeading.top() + 1, 12, 16));

    const QFont font = interfaceFont(14, QFont::Bold);
    const int textLeft = kPanelHeading.left() + 20;
    painter.setFont(font);
    painter.setPen(kNavy);
    painter.drawText(
        QRect(textLeft, kPanelHeading.top(), kPanelHeading.width(), kPanelHeading.height()),
        Qt::AlignLeft | Qt::AlignVCenter, kPasswordChangeHeading);

    const int ruleLeft =
        textLeft + QFontMetrics(font).horizontalAdvance(kPasswordChangeHeading) + 10;
    const int ruleRow = kPanelHeading.center().y() + 1;
    painter.fillRect(ruleLeft, ruleRow, kPanelHeading.right() - ruleLeft, 1, kSeparator);
    painter.fillRect(ruleLeft, ruleRow + 1, kPanelHeading.right() - ruleLeft, 1, Qt::white);
}

// The new password takes only Latin letters, digits and the underscore; say so beside it.
void drawNewPasswordHint(QPainter& painter)
{
    painter.setFont(interfaceFont(11));
    painter.setPen(kQuietText);
    painter.drawText(kNewPasswordHintBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                     kNewPasswordHint);
}

void drawPanelFrame(QPainter& painter)
{
    const int height = kLowerPictureSize.height();
    drawSideFrame(painter, height);
    painter.fillRect(1, height - kPanelFooterHeight, kLowerPictureSize.width() - 2, 2, kGold);
    painter.fillRect(0, height - kPanelFooterHeight + 2, kLowerPictureSize.width(),
                     kPanelFooterHeight - 2, kNavy);
}

} // namespace

QPixmap DrawSignInPicture()
{
    QPixmap picture = blankPicture(kUpperPictureSize);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    drawVersionStrip(painter);
    drawHeaderBand(painter);
    drawUpperBody(painter);
    drawSignInRows(painter);
    drawDivider(painter);
    drawSideFrame(painter, kUpperPictureSize.height());
    return picture;
}

QPixmap DrawPasswordChangePicture()
{
    QPixmap picture = blankPicture(kLowerPictureSize);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    fillVertically(painter, QRect(QPoint(0, 0), kLowerPictureSize), kPanelTop, kPanelBottom);
    drawPanelHeading(painter);
    drawCaptionedEditBox(painter, kNewPasswordCaption, toLowerPicture(kNewPasswordBox));
    drawCaptionedEditBox(painter, kConfirmationCaption, toLowerPicture(kConfirmationBox));
    drawNewPasswordHint(painter);
    drawPanelFrame(painter);
    return picture;
}

QImage DrawProgramIcon(int size)
{
    QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    // The emblem as the header draws it, scaled as a whole so that its rims keep their weight.
    const qreal scale = size * 0.94 / kEmblemSize.height();
    painter.translate((size - kEmblemSize.width() * scale) / 2,
                      (size - kEmblemSize.height() * scale) / 2);
    painter.scale(scale, scale);
    drawEmblem(painter, QRectF(QPointF(0, 0), kEmblemSize));
    return icon;
}
