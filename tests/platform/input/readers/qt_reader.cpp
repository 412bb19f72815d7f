// A Qt window that prints each line typed into it. Argument: milliseconds of work per key
// event, so that the window falls behind the keys sent to it as a busy application does.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

class Reader : public QLineEdit {
  public:
    explicit Reader(int lag_ms) : lag_ms_(lag_ms) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (lag_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lag_ms_));
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            std::printf("%s\n", text().toUtf8().constData());
            std::fflush(stdout);
            clear();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

  private:
    int lag_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Reader reader(argc > 1 ? std::atoi(argv[1]) : 0);
    reader.setWindowTitle("vvd-qt-reader");
    reader.resize(600, 40);
    reader.show();
    QTimer::singleShot(200, [&reader] {
        reader.activateWindow();
        reader.setFocus();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return app.exec();
}
