// The frames of line edits and group boxes kept as drawn (keepDrawnFrames) look as the style
// draws them, in every look an edit of the desk comes to have.
#include "platform/KeptDrawings.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QtTest>
#include <functional>

namespace {

using EditChange = std::function<void(QLineEdit&)>;

// Returns the look the widget has right now: repaint() paints at once instead of waiting for the
// event loop, and grab() then renders the widget into an image.
QImage drawn(QWidget& widget)
{
    widget.repaint();
    return widget.grab().toImage();
}

// How many pixels differ, and by how much at most in any channel.
QString difference(const QImage& shown, const QImage& expected)
{
    // Walks the size of shown and reads expected at the same points, so both images must have
    // equal sizes; the tests compare the sizes first.
    int differing = 0;
    int most = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb a = shown.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            if (a == b)
                continue;
            ++differing;
            // The largest gap in a single channel, not a sum: (10, 20, 30) against (12, 20, 25)
            // counts as 5.
            most = std::max({most, qAbs(qRed(a) - qRed(b)), qAbs(qGreen(a) - qGreen(b)),
                             qAbs(qBlue(a) - qBlue(b)), qAbs(qAlpha(a) - qAlpha(b))});
        }
    // An empty string means the images are equal, which is what the tests check for.
    return differing == 0 ? QString()
                          : QString("%1 pixels differ, by up to %2").arg(differing).arg(most);
}

} // namespace

Q_DECLARE_METATYPE(EditChange)

class KeptFramesTest : public QObject {
    Q_OBJECT

private slots:
    // Each change is applied to an edit that has been drawn once already, so a row fails if the
    // kept frame stays in its earlier look.
    void framesLookAsTheStyleDrawsThem_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<EditChange>("change");

        const QSize sheetNumber(1003, 21);
        const QSize student(522, 24);
        QTest::newRow("as shown") << sheetNumber << EditChange([](QLineEdit&) {});
        QTest::newRow("disabled") << sheetNumber
                                  << EditChange([](QLineEdit& e) { e.setEnabled(false); });
        // The repaint in between makes the disabled look really get drawn; without it both changes
        // would fall into one painting and the way back would go untested.
        QTest::newRow("enabled again") << sheetNumber << EditChange([](QLineEdit& e) {
            e.setEnabled(false);
            e.repaint();
            e.setEnabled(true);
        });
        QTest::newRow("with the focus")
            << sheetNumber << EditChange([](QLineEdit& e) { e.setFocus(); });
        QTest::newRow("read-only, a name") << student << EditChange([](QLineEdit& e) {
            e.setReadOnly(true);
            e.setText("Петров Иван Сергеевич");
        });
        // Only the width changes, from 522 to 121, so a frame kept for the old width would show
        // here.
        QTest::newRow("resized") << student << EditChange([](QLineEdit& e) { e.resize(121, 24); });
        // Size and state stay as they were and only the palette differs, so neither of them can
        // tell that the frame needs drawing anew.
        QTest::newRow("another palette") << student << EditChange([](QLineEdit& e) {
            QPalette colours = e.palette();
            colours.setColor(QPalette::Base, QColor(255, 250, 220));
            e.setPalette(colours);
        });
    }

    // Two edits are set up alike, but only one has its frame kept. The other is drawn by the style
    // and serves as the expected picture, so the test holds no stored images and follows whatever
    // style is running.
    void framesLookAsTheStyleDrawsThem()
    {
        QFETCH(QSize, size);
        QFETCH(EditChange, change);

        QWidget window;
        window.resize(1100, 120);
        // Holds the focus while neither edit is to have it.
        QWidget elsewhere(&window);
        elsewhere.setFocusPolicy(Qt::StrongFocus);
        QLineEdit kept(&window);
        QLineEdit plain(&window);
        keepDrawnFrames(kept);
        for (QLineEdit* edit : {&kept, &plain}) {
            edit->resize(size);
            edit->setText("12345");
        }
        // Placed so that they do not overlap: at a height of 24 the upper one ends at 28 and the
        // lower one fills 60 to 84 of the window's 120.
        kept.move(4, 4);
        plain.move(4, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        elsewhere.setFocus();
        // Drawn once in the look it had.
        (void)drawn(kept);

        // One edit is changed and drawn before the other is touched. Only one widget can hold the
        // focus, so in the focus row change(plain) takes it from kept, whose picture must be
        // finished by then.
        change(kept);
        const QImage shown = drawn(kept);
        change(plain);
        const QImage expected = drawn(plain);
        QCOMPARE(shown.size(), expected.size());
        const QString differs = difference(shown, expected);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // The sheet number's group box, drawn again around its edit whenever the edit changes.
    void groupBoxFramesLookAsTheStyleDrawsThem_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("title");

        QTest::newRow("untitled") << true << QString();
        QTest::newRow("disabled") << false << QString();
        QTest::newRow("titled") << true << "Номер листа";
    }

    void groupBoxFramesLookAsTheStyleDrawsThem()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, title);

        QWidget window;
        window.resize(1100, 120);
        QWidget elsewhere(&window);
        elsewhere.setFocusPolicy(Qt::StrongFocus);
        QGroupBox kept(&window);
        QGroupBox plain(&window);
        keepDrawnFrames(kept);
        for (QGroupBox* box : {&kept, &plain}) {
            // Both boxes get the same size and differ only in their height in the window: 2 to 48
            // and 60 to 106.
            box->setGeometry(2, box == &kept ? 2 : 60, 1014, 46);
            // The box owns its edit as the Qt parent. The edit covers 5 to 1008 across and 15 to
            // 36 down, which leaves the frame of the 1014 by 46 box visible around it.
            auto* edit = new QLineEdit(box);
            edit->setGeometry(5, 15, 1003, 21);
        }
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        elsewhere.setFocus();
        (void)drawn(kept);
        // Title and state are set only after the first drawing, so the kept frame has to follow
        // the change. Neither setting takes the focus, so both boxes can be changed before either
        // is compared.
        for (QGroupBox* box : {&kept, &plain}) {
            box->setTitle(title);
            box->setEnabled(enabled);
        }
        const QImage shown = drawn(kept);
        const QImage expected = drawn(plain);
        QCOMPARE(shown.size(), expected.size());
        const QString differs = difference(shown, expected);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }
};

QTEST_MAIN(KeptFramesTest)
#include "tst_keptframes.moc"
