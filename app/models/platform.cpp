/*
 * Fills in the desktop's Platform and makes the local folder and file names that go with it.
 * system() runs once the QCoreApplication exists, since it reads the arguments from it; it leaves
 * tempRoot empty and api at its default. privateTempRoot() and localPathIn() report failure as an
 * empty string, which callers must test before using the path.
 */
#include "models/platform.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace olvex::app {

Platform Platform::system(std::function<std::unique_ptr<KeyringBackend>()> keyring) {
    Platform p;
    p.arguments = QCoreApplication::arguments();
    p.environment = QProcessEnvironment::systemEnvironment();
    p.dataRoot = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Each call makes a new QSettings, which takes its organization and application names from
    // QCoreApplication at that moment.
    p.settings = [] { return std::make_unique<QSettings>(); };
    p.secretStore = secretStores(std::move(keyring));
    p.gate = std::make_shared<FileAccessGate>();
    p.fatal = [](const QString& text) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::exit(EXIT_FAILURE);
    };
    p.pool = std::make_shared<QThreadPool>();
    p.pool->setMaxThreadCount(16);
    return p;
}

std::function<std::shared_ptr<SecretStore>(bool)> secretStores(
    std::function<std::unique_ptr<KeyringBackend>()> keyring) {
    return [keyring = std::move(keyring)](bool uiTest) -> std::shared_ptr<SecretStore> {
        if (uiTest) return std::make_shared<MemorySecretStore>();
        return std::make_shared<KeychainSecretStore>(keyring());
    };
}

QString privateTempRoot() {
    const QByteArray path =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/olvex-") + QString::number(::getuid()));
    // A folder left by an earlier run gives EEXIST and goes on to the checks below.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    // lstat: a link planted under this name is refused, not followed.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    // The owner's folder with another mode, say 0755, is narrowed here; chmod follows links, so
    // this must come after the lstat test.
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0) return {};
    return QFile::decodeName(path);
}

QString uuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString safeLocalName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return QStringLiteral("_");
    QString out = name;
    for (QChar& c : out)
        if (c == QLatin1Char('/') || c == QLatin1Char(':') || c == QLatin1Char('\\') || c == QChar(0))
            c = QLatin1Char('_');
    return out;
}

QString localPathIn(const QString& folder, const QString& name) {
    const QString path = QDir(folder).filePath(safeLocalName(name));
    // Both sides are made absolute and cleaned, so "/d/" and "/d" compare equal; the comparison is
    // of text and resolves no links.
    if (QDir::cleanPath(QFileInfo(path).absolutePath()) != QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
        return {};
    return path;
}

}  // namespace olvex::app
