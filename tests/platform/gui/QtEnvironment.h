// One QApplication for the whole test program, on the offscreen platform.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app;
        app = nullptr;
    }
    QApplication* app = nullptr;
};
