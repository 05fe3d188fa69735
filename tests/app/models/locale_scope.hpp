#pragma once

// Texts that follow the user's locale and time zone are tested at fixed ones: this sets both for
// one test (QLocale's default, and TZ as the C library and ICU read it) and puts the previous ones
// back at the end.

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QtGlobal>

#include <time.h>

namespace olvex::app::test {

class LocaleScope {
public:
    explicit LocaleScope(const QString& locale, const char* timeZone = "UTC")
        : hadTz_(qEnvironmentVariableIsSet("TZ")), tz_(qgetenv("TZ")) {
        QLocale::setDefault(QLocale(locale));
        qputenv("TZ", timeZone);
        ::tzset();
    }
    ~LocaleScope() {
        QLocale::setDefault(locale_);
        if (hadTz_)
            qputenv("TZ", tz_);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    QLocale locale_;
    bool hadTz_;
    QByteArray tz_;
};

}  // namespace olvex::app::test
