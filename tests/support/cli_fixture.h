// The fixture of the command-line tests that render one file: a scratch directory, removed after the
// test, and the names of the input and output in it (neither file is written).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace verinel::test {

class CliScratchTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    std::string input = directory.file("in.wav");
    std::string output = directory.file("out.wav");
};

}  // namespace verinel::test
