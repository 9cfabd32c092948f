// The yardstick of the start-up bench: a bare Qt Widgets window, built against the same
// Qt as the station, that shows itself and quits on its first paint.

#include <QApplication>
#include <QPaintEvent>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaint : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        if (!_quitting) {
            _quitting = true;
            // Left running a little, as the station is, so the bench can read its memory
            // once the window is mapped; the bench ends it before then in the usual case.
            QTimer::singleShot(2000, qApp, &QApplication::quit);
        }
    }

private:
    bool _quitting = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstPaint w;
    w.setWindowTitle(QStringLiteral("bare"));
    w.resize(400, 300);
    w.show();
    return QApplication::exec();
}
