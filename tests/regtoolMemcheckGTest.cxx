/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// Whole regtool runs under valgrind's memcheck: a registration that writes every output, and a run that the
// input checks end (a cut-short compressed image, whose stream they inflate). Any invalid read or write, use of
// an uninitialised value or definitely lost block fails the run. Needs valgrind (scripts/test installs it);
// the sanitizer build skips these runs, since valgrind cannot run a program built with AddressSanitizer.
#include "regtoolTestSupport.h"

#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using regtool_test::ImageType;
using regtool_test::ProcessResult;
using regtool_test::TemporaryDirectory;

namespace
{
const char * const valgrind = "/usr/bin/valgrind";

/** Runs regtool under memcheck; valgrind's own status 99 tells that it found an error. */
ProcessResult
RunUnderMemcheck(const std::vector<std::string> & arguments, const std::string & directory)
{
  std::vector<std::string> command{ valgrind,
                                    "--error-exitcode=99",
                                    "--leak-check=full",
                                    "--show-leak-kinds=definite,indirect",
                                    "--errors-for-leak-kinds=definite,indirect",
                                    "--track-origins=yes",
                                    "--num-callers=40",
                                    REGTOOL_EXECUTABLE };
  command.insert(command.end(), arguments.begin(), arguments.end());
  return regtool_test::RunProcess(command, directory, 600.0);
}

class regtoolMemcheck : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
    ASSERT_EQ(access(valgrind, X_OK), 0) << "valgrind is missing: scripts/test installs it";
    const auto phantom = regtool_test::MakePhantom(ImageType::SizeType{ { 20, 20, 20 } }, ImageType::SpacingType(1.0));
    regtool_test::WriteImage(phantom, m_Directory.File("fixed.mha"));
    regtool_test::WriteImage(phantom, m_Directory.File("moving.nii.gz"));
  }

  /** A run under memcheck that ends well, with no memcheck error, having written lastOutput. */
  void
  ExpectCleanRunWriting(const std::vector<std::string> & arguments, const std::string & lastOutput)
  {
    const auto result = RunUnderMemcheck(arguments, m_Directory.Path());
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_NE(result.standardError.find("ERROR SUMMARY: 0 errors"), std::string::npos) << result.standardError;
    struct stat status;
    EXPECT_EQ(stat(m_Directory.File(lastOutput).c_str(), &status), 0) << "the run went to its end";
  }

  TemporaryDirectory m_Directory;
};

TEST_F(regtoolMemcheck, RegistrationWritingEveryOutputIsClean)
{
  ExpectCleanRunWriting({ "-f", "fixed.mha", "-m", "moving.nii.gz", "-o", "registered.mha", "-t", "found.h5", "-O" },
                        "registered-field.mha");
}

// Every stage run of the accurate mode makes a metric, an optimizer and its observer: none of them may outlive
// the run (an observer holding its optimizer did, with the metric's tables: 22 MB on a 64^3 phantom).
TEST_F(regtoolMemcheck, AccurateRegistrationIsClean)
{
  ExpectCleanRunWriting(
    { "-f", "fixed.mha", "-m", "moving.nii.gz", "--accurate", "-o", "registered.mha", "-t", "found.tfm" }, "found.tfm");
}

TEST_F(regtoolMemcheck, WritingForOtherToolsIsClean)
{
  ExpectCleanRunWriting({ "-f", "fixed.mha", "-m", "moving.nii.gz", "-o", "registered.nii", "--output-grid=fixed",
                          "--output-type=input", "--output-affine=affine.h5", "--output-elastix=elastix.txt" },
                        "elastix.txt");
}

TEST_F(regtoolMemcheck, RefusedInputIsClean)
{
  const std::string cut = m_Directory.File("moving.nii.gz");
  struct stat       status;
  ASSERT_EQ(stat(cut.c_str(), &status), 0);
  ASSERT_EQ(truncate(cut.c_str(), status.st_size * 3 / 4), 0);
  const auto result = RunUnderMemcheck({ "-f", "fixed.mha", "-m", "moving.nii.gz" }, m_Directory.Path());
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 1) << "refused, and no memcheck error (99)\n" << result.standardError;
  EXPECT_NE(result.standardOutput.find("The moving image \"moving.nii.gz\" cannot be used: it is cut short"),
            std::string::npos)
    << result.standardOutput;
  EXPECT_NE(result.standardError.find("ERROR SUMMARY: 0 errors"), std::string::npos) << result.standardError;
}
} // namespace
