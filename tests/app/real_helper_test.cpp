#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include "app_test_support.h"
#include "model/pair_model.h"

namespace {

// The real helper's offline QR self-test, run through the model. The model
// always asks for the real handoff, so a small wrapper swaps the mode option
// and keeps reading the token from standard input.
TEST(RealHelper, QrSelfTestEndsWithAParsedPayload) {
    AppTest::Workspace workspace;
    ASSERT_TRUE(QDir().mkpath(workspace.path("tmp")));
    qputenv("TMPDIR", workspace.path("tmp").toUtf8());
    qunsetenv("KIVO_SDK_TOKEN");
    const QString wrapper = workspace.script(
        "helper", QStringLiteral(R"(exec "%1" --self-test-kivotazu-qr --sdk-token-file -)")
                      .arg(QStringLiteral(KIVO_REAL_HELPER)));
    const QString token = QStringLiteral("kbst_RealHelperSelfTest_01");

    PairModel model(wrapper);
    AppTest::ModelRecorder recorder(model);
    model.startKivoTazu(std::optional<QString>(token));
    ASSERT_TRUE(recorder.waitForExits(1));
    qunsetenv("TMPDIR");

    ASSERT_EQ(model.stage().kind(), PairStage::Kind::kivoTazuReady)
        << model.stage().failureMessage().value_or("").toStdString();
    const QByteArray payload = model.stage().qrPayload()->toUtf8();
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(payload, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    ASSERT_TRUE(json.isObject());
    const QJsonObject object = json.object();
    EXPECT_EQ(object.value("sdk_token").toString(), token);
    EXPECT_TRUE(object.value("access_token").toString().startsWith("selftest_access_"));
    EXPECT_TRUE(object.value("refresh_token").toString().startsWith("selftest_refresh_"));
    EXPECT_TRUE(object.value("node_id").toString().startsWith("brick-"));
    EXPECT_EQ(object.value("username").toString(), "selftest-user");
    EXPECT_EQ(object.value("preferred_vm_id").toString(), "vm-selftest-01");
    EXPECT_FALSE(object.contains("token_type"));
    EXPECT_FALSE(object.contains("sdk_token_hint"));
    // Compact, as the QR code carries it.
    EXPECT_FALSE(payload.contains(' '));
    EXPECT_FALSE(payload.contains("\\/"));
    // The helper wiped its temporary state.
    EXPECT_TRUE(QDir(workspace.path("tmp")).isEmpty());
}

}  // namespace
