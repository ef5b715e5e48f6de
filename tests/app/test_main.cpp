#include <gtest/gtest.h>

#include <QCoreApplication>

// The model needs a Qt event loop for its child processes.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
