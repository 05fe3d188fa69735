#pragma once

// A quick look at a downloaded file: an image scaled to fit, the start of a text file, or else its
// name, size and type; "Open" hands it to the desktop's default app. Window-modal, opened with
// open(); its owner learns from finished() that it went, by any path.

#include <QDialog>
#include <QImage>
#include <QString>

class QLabel;

namespace olvex::app {

class PreviewDialog final : public QDialog {
    Q_OBJECT

public:
    // What the dialog found the file to be.
    enum class Kind { image, text, other };

    // Text files show at most this much of their start.
    static constexpr qint64 textLimit = 1024 * 1024;

    explicit PreviewDialog(const QString& path, QWidget* parent = nullptr);

    [[nodiscard]] const QString& path() const { return path_; }
    [[nodiscard]] Kind kind() const { return kind_; }

signals:
    // "Open" failed; the sentence says so.
    void openFailed(const QString& sentence);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showScaledImage();

    QString path_;
    Kind kind_ = Kind::other;
    QImage image_;
    QLabel* imageLabel_ = nullptr;
};

// `bytes` cut at `limit`, without the last character when the cut split it.
[[nodiscard]] QByteArray utf8Prefix(const QByteArray& bytes, qsizetype limit);
// Whether `bytes` read as text: valid UTF-8 with no NUL.
[[nodiscard]] bool looksLikeText(const QByteArray& bytes);

}  // namespace olvex::app
