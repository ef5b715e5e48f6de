#pragma once

// The fixed Japanese failure texts of the pairing flow.
namespace PairTexts {

inline constexpr const char* invalidLinkOrCommand =
    "リンクまたはコマンドを確認できません。ブラウザからもう一度コピーしてください。";
inline constexpr const char* invalidKivoTazuLink =
    "KivoTazu リンクを確認できません。URL を確認してもう一度お試しください。";
inline constexpr const char* sdkTokenRequired = "有効な SDK トークン（kbst_...）が必要です。";
inline constexpr const char* sdkTokenMalformed =
    "SDK トークンの形式を確認してください（kbst_ で始まる文字列です）。";
inline constexpr const char* helperUnavailable =
    "ペアリング用のプログラムを開けません。アプリを再ダウンロードしてください。";
// The failure message of a run whose helper printed no recognised error line.
inline constexpr const char* cloudDefaultFailure =
    "通信環境を確認し、ブラウザで新しいリンクを発行してください。";
inline constexpr const char* kivoTazuDefaultFailure =
    "Bluetooth の状態を確認し、もう一度ペアリングをお試しください。";

}  // namespace PairTexts
