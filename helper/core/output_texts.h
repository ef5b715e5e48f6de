#pragma once

#include <string>
#include <string_view>

// Every line the helper writes. Progress lines carry no line feed (the console
// appends one); error texts end in their line feed. The desktop app matches the
// prefixes and words of some of these, so they change only together with it.
namespace KivoTexts {

inline const std::string kRunWithHelp = "Run with --help for usage.\n";

// Randomness the process cannot do without; printed just before it aborts.
inline const std::string kNoSecureRandom = "randomBytes: no secure random source\n";
inline const std::string kNegativeRandomCount = "randomBytes: negative count\n";

// --help.
inline std::string usage(std::string_view bleLocalName, std::string_view cloudBleName,
                         std::string_view stateDir) {
    return "KIVO PINDO / KivoNimbo Linux BLE Pairing Helper (Community Pairing v5)\n"
           "\n"
           "Usage (Cloud Auto-Pairing Mode \u2014 recommended):\n"
           "  kivoseltra-pair --cloud-url <https://...> --pair-code <code>\n"
           "                  --pair-secret <secret> | [--pair-secret-file <path>]\n"
           "                  [--kivo-name <name>] [--ble-name <name>]\n"
           "                  [--sdk-token-file <path> | --sdk-token <token>]\n"
           "                  [--timeout <seconds>]\n"
           "\n"
           "Usage (KivoTazu QR Handoff Mode):\n"
           "  kivoseltra-pair --kivotazu-qr [--sdk-token-file <path> | --sdk-token <token>]\n"
           "                  [--ble-name <name>] [--timeout <seconds>]\n"
           "\n"
           "Usage (Local State Directory Mode):\n"
           "  kivoseltra-pair [--sdk-token-file <path> | --sdk-token <token>]\n"
           "                  [--state-dir <dir>] [--ble-name <name>]\n"
           "                  [--timeout <seconds>] [--force]\n"
           "\n"
           "Usage (Help):\n"
           "  kivoseltra-pair --help\n"
           "\n"
           "Cloud Auto-Pairing Options:\n"
           "  --cloud-url <url>        KivoNimbo backend base URL (requires https://, or\n"
           "                           http://127.0.0.1 / http://localhost for local testing).\n"
           "  --pair-code <code>       One-time pairing code issued by /api/kivo/pair/start.\n"
           "  --pair-secret <secret>   One-time pairing secret issued by /api/kivo/pair/start.\n"
           "  --pair-secret-file <path>\n"
           "                           Read the pair secret from a file, or - for standard input.\n"
           "  --kivo-name <name>       Optional custom Kivo display name to submit.\n"
           "  --ble-name <name>        Override BLE local name (default in cloud mode: ticket "
           "bleName\n"
           "                           or \"" +
           std::string(cloudBleName) + "\"; local mode: \"" + std::string(bleLocalName) +
           "\").\n"
           "  --self-test-cloud        Offline self-test for cloud HTTP flow without Bluetooth\n"
           "                           (ONLY allowed with http://127.0.0.1 or http://localhost).\n"
           "\n"
           "KivoTazu QR Handoff Options:\n"
           "  --kivotazu-qr            Advertise KB-mac via BLE v5, emit compact "
           "KIVOTAZU_QR_JSON=...\n"
           "                           on completion, wipe ephemeral state directory, and exit 0.\n"
           "                           A valid SDK token is required in this mode.\n"
           "  --self-test-kivotazu-qr  Offline self-test emitting synthetic KIVOTAZU_QR_JSON=...\n"
           "                           without Bluetooth hardware and exiting 0 cleanly.\n"
           "\n"
           "Local Mode & Shared Options:\n"
           "  --sdk-token-file <path>  Read SDK token (kbst_...) from a file or - for stdin.\n"
           "  --sdk-token <token>      Pass SDK token directly (prefer --sdk-token-file or "
           "KIVO_SDK_TOKEN).\n"
           "  --state-dir <dir>        Isolated state directory to write identity.json & "
           "pairing.json\n"
           "                           in local mode (default: " +
           std::string(stateDir) +
           ").\n"
           "  --timeout <seconds>      BLE advertising timeout in seconds (default: 600).\n"
           "  --force                  Overwrite an existing pairing.json in --state-dir (local "
           "mode).\n"
           "  -h, --help               Show this help and exit without starting Bluetooth.\n"
           "\n"
           "Environment:\n"
           "  KIVO_SDK_TOKEN           SDK token (kbst_...) if --sdk-token-file / --sdk-token are "
           "not given.\n"
           "  KIVOBRICK_SDK_TOKEN      Secondary fallback env var for SDK token.\n"
           "\n"
           "Notes:\n"
           "  - Cloud mode uses an ephemeral 0700 temp directory and wipes it on exit/SIGINT.\n"
           "  - Generates a brand-new random node_id (\"brick-xxxxxx\") and MAC (or uses ticket "
           "identity).\n"
           "  - Never reads or modifies ~/.kivobrick, Velgard-iOS, or KivoTazu.\n"
           "  - Never prints or logs any SDK token, access token, refresh token, or pair secret.";
}

// Options and the SDK token.
inline std::string missingValue(std::string_view option, std::string_view what) {
    return "ERROR: " + std::string(option) + " requires " + std::string(what) + ".\n";
}
inline const std::string kTimeoutInvalid =
    "ERROR: --timeout requires a positive number of seconds.\n";
inline std::string unknownOption(std::string_view argument) {
    return "ERROR: Unknown option: " + std::string(argument) + "\n" + kRunWithHelp;
}
inline const std::string kQRWithCloudFlags =
    "ERROR: --kivotazu-qr / --self-test-kivotazu-qr cannot be combined with cloud mode flags.\n";
inline const std::string kCloudFlagsNeedURL =
    "ERROR: --pair-code, --pair-secret, and --self-test-cloud require --cloud-url.\n";
inline const std::string kOneStdinReader =
    "ERROR: Only one of --sdk-token-file and --pair-secret-file can read standard input.\n";
inline std::string tokenFileUnreadable(std::string_view path) {
    return "ERROR: Could not read SDK token file: " + std::string(path) + "\n";
}
inline std::string pairSecretFileUnreadable(std::string_view path) {
    return "ERROR: Could not read pair secret file: " + std::string(path) + "\n";
}
inline const std::string kLocalTokenRequired =
    "ERROR: SDK token is required. Pass --sdk-token-file <path> or set KIVO_SDK_TOKEN.\n";
inline const std::string kQRTokenRequired =
    "ERROR: SDK token required / 有効な SDK トークン（kbst_...）を --sdk-token-file、--sdk-token "
    "または "
    "KIVO_SDK_TOKEN で指定してください。\n";
inline const std::string kInvalidTokenFormat =
    "ERROR: Invalid SDK token format (must start with kbst_ and use valid token characters).\n";
inline const std::string kCloudTokenMissing =
    "ERROR: サーバーに KIVO_SDK_TOKEN が設定されておらず、--sdk-token（または --sdk-token-file / "
    "KIVO_SDK_TOKEN）も指定されていません。\n";
inline const std::string kCloudTokenMissingHint =
    "サーバー管理者に KIVO_SDK_TOKEN の設定を依頼するか、--sdk-token-file で kbst_... "
    "トークンを指定して再実行してください。\n";
inline std::string badDeploymentSetting(std::string_view name) {
    if (name == "KIVO_NOISE_HOST") {
        return "ERROR: KIVO_NOISE_HOST must be a bare host name (no scheme, port or path).\n";
    }
    return "ERROR: " + std::string(name) +
           " must be an https origin without a trailing slash (https://host[:port]).\n";
}

// Bluetooth peripheral.
inline const std::string kBluetoothUnsupported =
    "ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no BlueZ adapter with "
    "LE advertising).\n";
inline const std::string kBluetoothUnauthorized =
    "ERROR: Bluetooth permission denied for this user. Allow access to org.bluez in the system "
    "D-Bus policy.\n";
inline const std::string kBluetoothPoweredOff =
    "ERROR: Bluetooth is powered off on this computer. Turn Bluetooth on (bluetoothctl power on) "
    "and retry.\n";
inline std::string addServiceFailed(std::string_view description) {
    return "ERROR: Failed to add BLE service: " + std::string(description) + "\n";
}
inline std::string advertisingFailed(std::string_view description) {
    return "ERROR: Failed to start BLE advertising: " + std::string(description) + "\n";
}
inline std::string ready(std::string_view localName, std::string_view nodeId,
                         std::string_view modelId, std::string_view displayName) {
    return "READY ble_name=" + std::string(localName) + " node_id=" + std::string(nodeId) +
           " model_id=" + std::string(modelId) + " display_name=\"" + std::string(displayName) +
           "\"";
}
inline std::string sdkTokenLoaded(std::string_view fingerprint) {
    return "SDK token loaded (" + std::string(fingerprint) + ").";
}
inline const std::string kSdkTokenNotProvided = "SDK token: not provided (optional).";
inline std::string stateDirectory(std::string_view path) {
    return "State directory: " + std::string(path);
}
inline std::string phoneInstructions(std::string_view localName) {
    return "On iPhone Kivo app: Settings > Devices > Developer mode > Allow community devices -> "
           "Add Device -> select \"" +
           std::string(localName) + "\"";
}
inline const std::string kWaiting20S = "BLE_WAITING_20S";
inline std::string centralSubscribed(int maxUpdateValueLength) {
    return "BLE central subscribed (maxUpdateValueLength=" + std::to_string(maxUpdateValueLength) +
           ")";
}
inline const std::string kCentralDisconnected =
    "BLE central disconnected before completion; still advertising...";
inline std::string received(std::string_view action, bool decrypted) {
    return "RX action=" + (action.empty() ? std::string("?") : std::string(action)) +
           " decrypted=" + (decrypted ? "true" : "false");
}
inline const std::string kPairingConfirmed = "Pairing confirmed by Kivo app.";

// Provisioning.
inline std::string verificationFailed(std::string_view description) {
    return "ERROR: Device token verification failed: " + std::string(description) + "\n";
}
inline std::string verificationRejected(long status) {
    return "ERROR: Device token verification rejected (HTTP " + std::to_string(status) + ").\n";
}
inline std::string saveFailed(std::string_view description) {
    return "ERROR: Failed to save pairing state: " + std::string(description) + "\n";
}
inline std::string pairedOK(std::string_view stateDir, std::string_view nodeId,
                            std::string_view modelId) {
    return "PAIRED_OK state_dir=" + std::string(stateDir) + " node_id=" + std::string(nodeId) +
           " model_id=" + std::string(modelId);
}

// Local mode.
inline std::string pairingFileExists(std::string_view path) {
    return "ERROR: Pairing file already exists at " + std::string(path) + ".\n";
}
inline const std::string kRefusingOverwrite = "Refusing to overwrite without --force.\n";
inline std::string timedOut(double timeoutSeconds) {
    // The integer part, truncated towards zero.
    const long long whole = static_cast<long long>(timeoutSeconds);
    return "ERROR: Pairing timed out after " + std::to_string(whole) + "s.\n";
}

// Ephemeral state of the cloud and QR modes.
inline const std::string kPairingUnreadable =
    "一時ディレクトリから pairing.json を読み込めませんでした。";
inline const std::string kIdentityUnreadable =
    "一時ディレクトリから identity.json を読み込めませんでした。";

// QR handoff mode. Messages without "ERROR: " go behind errorLine.
inline const std::string kQRRecordIncomplete = "ペアリング結果に必須フィールドが含まれていません。";
inline const std::string kQRJSONFailed = "KivoTazu QR JSON の生成に失敗しました。";
inline std::string tempDirFailed(std::string_view description) {
    return "ERROR: 一時ディレクトリの作成に失敗しました: " + std::string(description) + "\n";
}
inline const std::string kQRPayloadPrefix = "KIVOTAZU_QR_JSON=";
inline std::string errorLine(std::string_view message) {
    return "ERROR: " + std::string(message) + "\n";
}
inline std::string qrPayloadFailed(std::string_view description) {
    return "ERROR: KivoTazu QR ペイロードの生成中にエラーが発生しました: " +
           std::string(description) + "\n";
}
inline std::string qrSelfTestFailed(std::string_view description) {
    return "ERROR: KivoTazu QR セルフテストに失敗しました: " + std::string(description) + "\n";
}

// Cloud auto-pairing mode.
inline const std::string kCloudNeedsCodeAndSecret =
    "ERROR: --cloud-url requires both --pair-code and --pair-secret.\n";
inline const std::string kInvalidCloudURL =
    "ERROR: Invalid --cloud-url. Use https:// (or http://127.0.0.1 / http://localhost for local "
    "testing).\n";
inline const std::string kSelfTestNeedsLoopback =
    "ERROR: --self-test-cloud は http://127.0.0.1 または http://localhost "
    "に対してのみ使用できます。\n";
inline std::string cloudConnectFailed(std::string_view path, std::string_view description) {
    return "クラウドサーバーへの接続に失敗しました (" + std::string(path) +
           "): " + std::string(description);
}
inline std::string ticketRejected(std::string_view status, std::string_view error) {
    return "ペアリングチケットの取得に失敗しました (HTTP " + std::string(status) +
           ", error=" + std::string(error) +
           ")。ペアリングコードの有効期限や入力内容を確認してください。";
}
inline std::string submissionRejected(long status, std::string_view detail) {
    return "KivoNimbo へのペアリング情報送信に失敗しました (HTTP " + std::to_string(status) + ", " +
           std::string(detail) + ")。";
}
inline std::string connecting(std::string_view host) {
    return "Connecting to KivoNimbo (" + std::string(host) + ")...";
}
inline std::string ticketFailed(std::string_view description) {
    return "ERROR: ペアリングチケットの取得中にエラーが発生しました: " + std::string(description) +
           "\n";
}
inline std::string ticketVerified(std::string_view fingerprint) {
    return "Ticket verified. SDK token fingerprint: " + std::string(fingerprint);
}
inline const std::string kPairingSucceeded = "BLE pairing succeeded. Submitting to KivoNimbo...";
inline std::string submitFailed(std::string_view description) {
    return "ERROR: KivoNimbo への自動送信中にエラーが発生しました: " + std::string(description) +
           "\n";
}
inline const std::string kCloudDone =
    "✅ KivoNimbo への自動接続が完了しました！ブラウザ画面が自動で切り替わります。";
inline std::string cloudSelfTestFailed(std::string_view description) {
    return "ERROR: セルフテストに失敗しました: " + std::string(description) + "\n";
}

}  // namespace KivoTexts
