#include "views/key_file.hpp"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace olvex::app {

std::optional<QString> readKeyFileText(const QString& path) {
    if (QFileInfo(path).size() > maxKeyFileBytes) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // A device or a pipe reports no size, and a file may grow after the look above: the read
    // itself stops one byte past the limit.
    const QByteArray bytes = file.read(maxKeyFileBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maxKeyFileBytes) return std::nullopt;
    // Stateless: a sequence cut short at the end is an error, not a start kept for more input.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace olvex::app
