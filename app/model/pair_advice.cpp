#include "model/pair_advice.h"

#include <QRegularExpression>
#include <array>

namespace PairAdvice {

namespace {

struct Replacement {
    QRegularExpression pattern;
    QString replacement;
};

// ICU's \s and \S are Unicode-aware; PCRE2 needs the option to match them alike.
QRegularExpression unicodePattern(const char* pattern) {
    return QRegularExpression(QString::fromUtf8(pattern),
                              QRegularExpression::UseUnicodePropertiesOption);
}

const std::array<Replacement, 5>& replacements() {
    static const std::array<Replacement, 5> table{{
        {unicodePattern("KIVOTAZU_QR_JSON=[^\\r\\n]*"),
         QStringLiteral("KIVOTAZU_QR_JSON=[REDACTED]")},
        {unicodePattern("kbst_[A-Za-z0-9._-]+"), QStringLiteral("[REDACTED_SDK_TOKEN]")},
        {unicodePattern("(\"(?:access_token|refresh_token|sdk_token|pair_secret|pairSecret)\"\\s*:"
                        "\\s*\")[^\"]*\""),
         QStringLiteral("\\1[REDACTED]\"")},
        {unicodePattern("([?&](?:secret|sdk_token)=)[^&#\\s]+"), QStringLiteral("\\1[REDACTED]")},
        {unicodePattern("(--(?:pair-secret|sdk-token)\\s+)\\S+"), QStringLiteral("\\1[REDACTED]")},
    }};
    return table;
}

struct Advice {
    const char* needle;
    const char* message;
};

constexpr const char* bluetoothUnavailable =
    "この PC で Bluetooth（アダプターと bluetooth "
    "サービス）が利用できるか確認し、もう一度お試しください。";

// Most specific first: the first substring found decides.
constexpr std::array<Advice, 8> adviceTable{{
    {"Bluetooth is powered off", "PC の Bluetooth をオンにしてから、もう一度お試しください。"},
    {"Bluetooth permission denied",
     "Bluetooth を利用する権限がありません。bluetooth "
     "サービスが動いているか、このユーザーに利用が許可されているかを確認してください。"},
    {"Pairing timed out", "10分が経過しました。もう一度ペアリングを開始してください。"},
    {"Invalid SDK token", "SDK トークンの形式を確認してください（kbst_ で始まる文字列です）。"},
    {"user_sdk_token_not_set",
     "ブラウザで Kivo の SDK トークンを設定してから、もう一度お試しください。"},
    {"ペアリングチケット",
     "認証できませんでした。通信環境を確認し、ブラウザで新しいリンクを発行してください。"},
    {"Bluetooth", bluetoothUnavailable},
    {"BLE", bluetoothUnavailable},
}};

constexpr const char* genericAdvice = "通信環境を確認し、もう一度ペアリングを開始してください。";

}  // namespace

QString recovery(const QString& errorLine) {
    const QString redacted = redact(errorLine);
    for (const Advice& advice : adviceTable) {
        if (redacted.contains(QString::fromUtf8(advice.needle), Qt::CaseSensitive)) {
            return QString::fromUtf8(advice.message);
        }
    }
    return QString::fromUtf8(genericAdvice);
}

QString redact(const QString& text) {
    QString result = text;
    for (const Replacement& step : replacements()) {
        result.replace(step.pattern, step.replacement);
    }
    return result;
}

}  // namespace PairAdvice
