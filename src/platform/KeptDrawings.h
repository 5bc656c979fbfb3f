#pragma once

#include <QHash>
#include <QImage>
#include <QString>
#include <functional>
#include <initializer_list>

class QPainter;
class QWidget;

// Drawings that do not change from one sheet to the next, drawn once for each look into an
// image and drawn from there: the grid and the desk's edits are drawn anew whenever they are
// enabled or disabled, in every registration and save.

// The image the painter draws into, where a kept drawing lands on it pixel for pixel (no
// transform but a whole-pixel translation); null elsewhere, where the drawing is done anew.
QImage* keptDrawingTarget(const QPainter& painter);

// A key of everything a look depends on: `start` and each of `parts`.
QString lookKey(QString start, std::initializer_list<qint64> parts);

// The drawings kept, by look; all forgotten when `most` are kept.
class KeptDrawings {
public:
    explicit KeptDrawings(qsizetype most)
        : most_(most)
    {
    }

    // The drawing of the look, drawn by `draw` the first time it is asked for.
    const QImage& drawing(const QString& look, const std::function<QImage()>& draw);

private:
    qsizetype most_;
    QHash<QString, QImage> drawn_;
};

// Keeps the frame of a line edit or a group box as the style draws it, once for each size and
// look, and draws the kept one: a wide edit's rounded, smoothed frame costs more to draw than
// the rest of a window's change when a sheet is registered or saved, and the group box around
// an edit is drawn again with it.
void keepDrawnFrames(QWidget& widget);
