#pragma once

#include <QImage>
#include <QPixmap>

// The sign-in window has no widgets of its own to look at: its face is these two pictures,
// which carry every caption, the white boxes under the frameless edits and the faces under
// the invisible buttons. Both are drawn at device pixel ratio 1, one picture pixel per
// window pixel.

// The upper picture, 497 x 278, shown at the window's top-left corner.
QPixmap DrawSignInPicture();

// The password-change panel, 497 x 139, shown at window row 277 below the upper picture.
QPixmap DrawPasswordChangePicture();

// The program's icon, the emblem of the upper picture on a transparent square of `size`
// pixels, for the desktop entry of the Debian package.
QImage DrawProgramIcon(int size);
