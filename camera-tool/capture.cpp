#include "capture.h"

#include "frame_scan.h"
#include "protocol.h"

#include <QApplication>
#include <QBuffer>
#include <QCamera>
#include <QCameraDevice>
#include <QCloseEvent>
#include <QComboBox>
#include <QImage>
#include <QImageCapture>
#include <QImageWriter>
#include <QLabel>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QThreadPool>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace {

// The photo's longer side at most, and the JPEG quality: label photos stay well under the 3 000 000
// bytes the application accepts for text recognition, and sharp enough to read.
constexpr int max_photo_side = 1800;
constexpr int jpeg_quality = 86;
const char* const camera_key = "selectedCameraID";

// The window is laid out for 920 x 690 and follows its size as the elements' anchors say.
constexpr int design_width = 920;
constexpr int design_height = 690;

} // namespace

class CameraController : public QWidget
{
    Q_OBJECT

  public:
    explicit CameraController(CameraUse use) : use_(use)
    {
        setWindowTitle(use_ == CameraUse::scan ? QStringLiteral("Quillby-Lendra — Scanner un QR")
                                               : QStringLiteral("Quillby-Lendra — Choisir une caméra"));
        resize(design_width, design_height);
        setMinimumSize(720, 550);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, QColor::fromRgbF(0.06f, 0.095f, 0.125f));
        colours.setColor(QPalette::WindowText, Qt::white);
        setPalette(colours);

        camera_label_ = new QLabel(QStringLiteral("Caméra"), this);
        popup_ = new QComboBox(this);
        refresh_ = new QPushButton(QStringLiteral("Actualiser"), this);
        view_ = new QVideoWidget(this);
        view_->setAspectRatioMode(Qt::KeepAspectRatio);
        QPalette black = view_->palette();
        black.setColor(QPalette::Window, Qt::black);
        view_->setPalette(black);
        view_->setAutoFillBackground(true);
        cancel_ = new QPushButton(QStringLiteral("Annuler"), this);
        status_ = new QLabel(QStringLiteral("Choisis la webcam intégrée ou une caméra USB."), this);
        capture_ = new QPushButton(QStringLiteral("Prendre la photo"), this);
        capture_->setEnabled(false);
        capture_->setVisible(use_ == CameraUse::photo);

        if (use_ == CameraUse::photo)
            session_.setImageCapture(&output_);
        session_.setVideoOutput(view_);
        // The preview's own sink hands over every frame it shows: a second sink on the session would
        // replace the preview rather than join it.
        if (use_ == CameraUse::scan) {
            scanner_.setMaxThreadCount(1);
            connect(view_->videoSink(), &QVideoSink::videoFrameChanged, this, &CameraController::scan_frame);
        }

        connect(popup_, &QComboBox::activated, this, &CameraController::select_camera);
        connect(refresh_, &QPushButton::clicked, this, &CameraController::refresh_devices);
        connect(cancel_, &QPushButton::clicked, this, &CameraController::cancel_photo);
        // Escape does what "Annuler" does, wherever the focus is in the window.
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        connect(escape, &QShortcut::activated, this, &CameraController::cancel_photo);
        connect(capture_, &QPushButton::clicked, this, &CameraController::take_photo);
        connect(&output_, &QImageCapture::imageCaptured, this,
                [](int, const QImage& image) { finish(photo_answer(image)); });
        connect(&output_, &QImageCapture::errorOccurred, this,
                [](int, QImageCapture::Error, const QString& message) { finish_error(message.toStdString()); });
        place_controls();
    }

    void start()
    {
        show();
        raise();
        activateWindow();
        // No permission prompt on this system: a camera that may not be opened says so when connecting.
        refresh_devices();
    }

    // Scales to at most 1800 pixels on the longer side (never enlarges; sizes truncated) and encodes as
    // a JPEG data URL.
    static nlohmann::json photo_answer(const QImage& image)
    {
        if (image.isNull() || image.width() <= 0 || image.height() <= 0)
            return {{"error", "Image capturée illisible."}};
        qint64 width = image.width(), height = image.height();
        qint64 longer = std::max(width, height);
        if (longer > max_photo_side) {
            width = width * max_photo_side / longer;
            height = height * max_photo_side / longer;
        }
        QImage scaled = image.convertToFormat(QImage::Format_RGB32);
        if (scaled.size() != QSize(int(width), int(height)))
            scaled = scaled.scaled(int(width), int(height), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (scaled.isNull())
            return {{"error", "Conversion de l’image impossible."}};
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(jpeg_quality);
        if (!writer.write(scaled) || jpeg.isEmpty())
            return {{"error", "Conversion JPEG impossible."}};
        return {{"photo", "data:image/jpeg;base64," + jpeg.toBase64().toStdString()}};
    }

  protected:
    void resizeEvent(QResizeEvent*) override { place_controls(); }

    void closeEvent(QCloseEvent* event) override
    {
        event->accept();
        cancel_photo();
    }

  private slots:
    void refresh_devices()
    {
        if (busy_)
            return;
        devices_ = QMediaDevices::videoInputs();
        popup_->clear();
        for (const auto& device : devices_)
            popup_->addItem(device.description());
        if (devices_.isEmpty()) {
            drop_camera();
            status_->setText(QStringLiteral("Aucune caméra détectée. Branche une webcam USB et clique Actualiser."));
            capture_->setEnabled(false);
            return;
        }
        QString remembered = QSettings().value(camera_key).toString();
        for (int i = 0; i < devices_.size(); ++i) {
            if (!remembered.isEmpty() && QString::fromUtf8(devices_[i].id()) == remembered) {
                popup_->setCurrentIndex(i);
                break;
            }
        }
        select_camera();
    }

    void select_camera()
    {
        int index = popup_->currentIndex();
        if (index < 0 || index >= devices_.size() || busy_)
            return;
        const QCameraDevice device = devices_[index];
        capture_->setEnabled(false);
        status_->setText(QStringLiteral("Connexion à ") + device.description() + QStringLiteral("…"));
        QSettings().setValue(camera_key, QString::fromUtf8(device.id()));

        drop_camera();
        camera_ = std::make_unique<QCamera>(device);
        QCamera* camera = camera_.get();
        connect(camera, &QCamera::errorOccurred, this, [this, camera](QCamera::Error, const QString& message) {
            if (camera != camera_.get() || busy_)
                return;
            capture_->setEnabled(false);
            status_->setText(message);
        });
        connect(camera, &QCamera::activeChanged, this, [this, camera](bool active) {
            if (camera != camera_.get() || busy_)
                return;
            if (active) {
                status_->setText(use_ == CameraUse::scan
                                     ? QStringLiteral("Présente le QR de l’étiquette à la caméra.")
                                     : QStringLiteral("Cadre le matériel ou son étiquette, puis prends la photo."));
                capture_->setEnabled(output_.isReadyForCapture());
            } else {
                capture_->setEnabled(false);
            }
        });
        connect(&output_, &QImageCapture::readyForCaptureChanged, camera, [this, camera](bool ready) {
            if (camera == camera_.get() && !busy_ && camera->isActive())
                capture_->setEnabled(ready);
        });
        session_.setCamera(camera);
        camera->start();
    }

    void take_photo()
    {
        if (busy_)
            return;
        busy_ = true;
        capture_->setEnabled(false);
        popup_->setEnabled(false);
        status_->setText(QStringLiteral("Prise de photo…"));
        if (output_.capture() < 0)
            finish_error(output_.errorString().toStdString());
    }

    void cancel_photo() { finish({{"cancelled", true}}); }

    // Frames that come while one is being read are dropped, never queued: the next one read is the
    // newest, and the answer does not fall behind the picture. The frame becomes an image here, where
    // the preview's graphics context lives, in case the frame is only a texture of it.
    void scan_frame(const QVideoFrame& frame)
    {
        if (scanning_ || !frame.isValid())
            return;
        const QImage picture = frame.toImage();
        if (picture.isNull())
            return;
        scanning_ = true;
        scanner_.start([this, picture] {
            std::optional<std::string> code = first_code(picture);
            // The answer is given from the window's thread, so that it cannot cross "Annuler".
            QMetaObject::invokeMethod(
                this,
                [this, code] {
                    scanning_ = false;
                    if (code)
                        finish({{"code", *code}});
                },
                Qt::QueuedConnection);
        });
    }

  private:
    void drop_camera()
    {
        session_.setCamera(nullptr);
        camera_.reset();
    }

    // Anchors of each element: a fixed distance to the top, to the bottom, to the right, or widening.
    void place_controls()
    {
        const int dw = width() - design_width, dh = height() - design_height;
        camera_label_->setGeometry(20, 26, 75, 24);
        popup_->setGeometry(100, 23, 570 + dw, 32);
        refresh_->setGeometry(690 + dw, 23, 110, 32);
        view_->setGeometry(20, 75, 880 + dw, 535 + dh);
        cancel_->setGeometry(20, 632 + dh, 100, 38);
        status_->setGeometry(135, 640 + dh, 555 + dw, 24);
        capture_->setGeometry(710 + dw, 632 + dh, 190, 38);
    }

    QLabel* camera_label_;
    QComboBox* popup_;
    QPushButton* refresh_;
    QVideoWidget* view_;
    QPushButton* cancel_;
    QLabel* status_;
    QPushButton* capture_;

    QMediaCaptureSession session_;
    QImageCapture output_;
    std::unique_ptr<QCamera> camera_;
    QList<QCameraDevice> devices_;
    bool busy_ = false;

    const CameraUse use_;
    // One frame read at a time, on a thread of its own.
    QThreadPool scanner_;
    bool scanning_ = false;
};

int run_capture(int argc, char** argv, CameraUse use)
{
    QApplication app(argc, argv);
    // The remembered camera lives in the tool's own settings file.
    QApplication::setOrganizationName(QStringLiteral("Quillby-Lendra"));
    QApplication::setApplicationName(QStringLiteral("lendra-camera"));
    // Ends only through finish: photo, code read, error, "Annuler", Escape or the close box.
    QApplication::setQuitOnLastWindowClosed(false);
    CameraController controller(use);
    controller.start();
    app.exec();
    finish({{"cancelled", true}});
}

#include "capture.moc"
