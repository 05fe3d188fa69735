/*
 * Decides once, in the constructor, how to show a file: as an image if it decodes, else as text if
 * its start is valid UTF-8, else as a short list of facts. The widgets for that kind are built at
 * the same time and stay for the dialog's life. Only an image needs work later, when a resize
 * scales it again from the full picture.
 */
#include "views/preview_dialog.hpp"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "models/text.hpp"
#include "models/helpers.hpp"
#include "views/desktop_services.hpp"

namespace olvex::app {
namespace {

// Plain text format keeps a file name that looks like markup from being rendered as such.
QLabel* selectableLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Needs a limit of at least 1 when the input is longer than that. For example "a€" is 61 E2 82 AC;
// with limit 3 the cut ends in E2 82, `lead` steps back to E2, its length 3 from index 1 runs past
// the end, and "a" remains.
QByteArray utf8Prefix(const QByteArray& bytes, qsizetype limit) {
    if (bytes.size() <= limit) return bytes;
    QByteArray cut = bytes.left(limit);
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the last character; drop
    // that character when the cut left it short of its length.
    qsizetype lead = cut.size() - 1;
    while (lead > 0 && cut.size() - lead < 4 && (uchar(cut[lead]) & 0xC0) == 0x80) --lead;
    const uchar first = uchar(cut[lead]);
    const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (lead + length > cut.size()) cut.truncate(lead);
    return cut;
}

bool looksLikeText(const QByteArray& bytes) {
    // NUL is valid UTF-8, so the decoder would not object to it.
    if (bytes.contains('\0')) return false;
    // Stateless makes an incomplete character at the end an error, which is why the caller trims
    // with utf8Prefix first. Empty input counts as text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion to QString does the work, and hasError() means nothing
    // before it.
    [[maybe_unused]] const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

PreviewDialog::PreviewDialog(const QString& path, QWidget* parent) : QDialog(parent), path_(path) {
    const QFileInfo info(path);
    setWindowTitle(displayName(info.fileName()));
    setWindowModality(Qt::WindowModal);
    setAccessibleName(QStringLiteral("Quick Look"));
    resize(640, 480);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    QImageReader reader(path);
    // Applies the orientation stored in the picture, as cameras write it.
    reader.setAutoTransform(true);
    QByteArray head;
    // The few bytes beyond the limit let utf8Prefix see that the file goes on, so it checks for a
    // split character.
    if (QFile file(path); file.open(QIODevice::ReadOnly)) head = file.read(textLimit + 4);

    // canRead() looks at the format only; a picture that then fails to decode falls through to the
    // other kinds.
    if (reader.canRead() && reader.read(&image_)) {
        kind_ = Kind::image;
        imageLabel_ = new QLabel(this);
        imageLabel_->setAlignment(Qt::AlignCenter);
        // Otherwise the pixmap's size would be the label's minimum, and the dialog could not be
        // made smaller.
        imageLabel_->setMinimumSize(1, 1);
        imageLabel_->setAccessibleName(info.fileName());
        column->addWidget(imageLabel_, 1);
        showScaledImage();
    } else if (const QByteArray start = utf8Prefix(head, textLimit); looksLikeText(start)) {
        kind_ = Kind::text;
        auto* text = new QPlainTextEdit(this);
        text->setReadOnly(true);
        text->setPlainText(QString::fromUtf8(start));
        text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        text->setAccessibleName(info.fileName());
        column->addWidget(text, 1);
    } else {
        kind_ = Kind::other;
        auto* form = new QFormLayout;
        const auto addFact = [&](const QString& name, const QString& value) {
            QLabel* label = selectableLabel(name, this);
            form->addRow(label, selectableLabel(value, this));
        };
        addFact(QStringLiteral("Name"), info.fileName());
        // Clamped before the cast, since -1 would become an enormous unsigned size.
        addFact(QStringLiteral("Size"), byteCountText(std::uint64_t(std::max<qint64>(info.size(), 0))));
        addFact(QStringLiteral("Type"), QMimeDatabase().mimeTypeForFile(info).comment());
        column->addLayout(form);
        column->addStretch(1);
    }

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* open = buttons->addButton(QStringLiteral("Open"), QDialogButtonBox::ActionRole);
    open->setObjectName(QStringLiteral("previewOpen"));
    open->setAccessibleName(QStringLiteral("Open"));
    open->setAutoDefault(false);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    close->setAccessibleName(QStringLiteral("Close"));
    close->setAutoDefault(false);
    column->addWidget(buttons);

    connect(open, &QPushButton::clicked, this, [this] {
        if (!desktopServices().openFile(path_))
            emit openFailed(QStringLiteral("No app could open \u201C%1\u201D.").arg(QFileInfo(path_).fileName()));
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void PreviewDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (imageLabel_) showScaledImage();
}

void PreviewDialog::showScaledImage() {
    // Each scaling starts from image_, so repeated resizing does not wear down the picture.
    const QSize room = imageLabel_->size();
    // Scaled down to fit, never up: a small image stays sharp.
    QImage shown = image_;
    if (image_.width() > room.width() || image_.height() > room.height())
        shown = image_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    imageLabel_->setPixmap(QPixmap::fromImage(shown));
}

}  // namespace olvex::app
