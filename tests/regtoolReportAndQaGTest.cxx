/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// The run record (--report) and the QA picture (--qa) of a regtool run on a small phantom pair with a known
// misalignment, checked from outside: the record's contents against what the run did and wrote, the picture's
// size and panels, and the refusals and write failures.
#include "regtoolTestSupport.h"

#include "itkIdentityTransform.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkRGBPixel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using regtool_test::ExpectSucceeded;
using regtool_test::FileExists;
using regtool_test::ImageType;
using regtool_test::ProcessResult;
using regtool_test::RunRegtool;
using regtool_test::TemporaryDirectory;

namespace
{
using Json = nlohmann::json;
using ColourImageType = itk::Image<itk::RGBPixel<unsigned char>, 2>;

/** A 40-voxel phantom pair: the moving image is the phantom carried through a rotation of 4 degrees, a scale
 * of 3 % and a shift of a few millimetres, with 1.5 mm voxels along z so that the record's spacing is seen. */
class regtoolReportAndQa : public ::testing::Test
{
protected:
  regtoolReportAndQa()
  {
    ImageType::SpacingType spacing(1.0);
    spacing[2] = 1.5;
    auto source = regtool_test::MakeDetailedPhantom({ { 56, 56, 40 } }, spacing, ImageType::PointType(-8.0));
    auto grid = ImageType::New();
    grid->SetRegions(ImageType::SizeType{ { 40, 40, 28 } });
    grid->SetSpacing(spacing);
    auto fixed = regtool_test::ResampleImage(source, itk::IdentityTransform<double, 3>::New(), grid);

    const auto known = regtool_test::KnownAffineAbout(regtool_test::Point(19.5, 19.5, 20.25));
    regtool_test::WriteImage(fixed, m_Directory.File("fixed.mha"));
    regtool_test::WriteImage(regtool_test::ResampleImage(source, known->GetInverseTransform(), fixed),
                             m_Directory.File("moving.mha"));
  }

  ProcessResult
  Run(const std::vector<std::string> & extraArguments)
  {
    std::vector<std::string> arguments{
      "-f", "fixed.mha", "-m", "moving.mha", "-o", "registered.mha", "-t", "found.tfm"
    };
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    m_LastArguments = arguments;
    return RunRegtool(arguments, m_Directory.Path());
  }

  Json
  ReadReport(const std::string & name)
  {
    return Json::parse(regtool_test::ReadFile(m_Directory.File(name)));
  }

  TemporaryDirectory       m_Directory;
  std::vector<std::string> m_LastArguments;
};

/** The 12 parameters of the one transform in a transform file. */
std::vector<double>
ParametersInFile(const std::string & path)
{
  const auto   transform = regtool_test::ReadTransforms(path).front();
  const auto & parameters = transform->GetParameters();
  return std::vector<double>(parameters.begin(), parameters.end());
}

class regtoolReportOfMethod
  : public regtoolReportAndQa
  , public ::testing::WithParamInterface<const char *>
{
};

// The record of an affine and of a rigid run: what was read, how it was registered, the transform written,
// the quality before and after, the times, the memory and the outputs.
TEST_P(regtoolReportOfMethod, RecordsTheRun)
{
  const std::string   type = GetParam();
  const ProcessResult result = Run({ "-r", type, "--report=run.json" });
  ExpectSucceeded(result);
  const Json report = ReadReport("run.json");

  EXPECT_EQ(report["program"], "regtool");
  EXPECT_EQ(report["version"], REGTOOL_VERSION);
  std::vector<std::string> commandLine{ REGTOOL_EXECUTABLE };
  commandLine.insert(commandLine.end(), m_LastArguments.begin(), m_LastArguments.end());
  EXPECT_EQ(report["command_line"].get<std::vector<std::string>>(), commandLine);

  const Json & fixed = report["inputs"]["fixed"];
  EXPECT_EQ(fixed["path"], "fixed.mha");
  EXPECT_EQ(fixed["size"].get<std::vector<int>>(), (std::vector<int>{ 40, 40, 28 }));
  EXPECT_EQ(fixed["spacing"].get<std::vector<double>>(), (std::vector<double>{ 1.0, 1.0, 1.5 }));
  EXPECT_EQ(fixed["direction"][0].get<std::vector<double>>(), (std::vector<double>{ 1.0, 0.0, 0.0 }));
  EXPECT_EQ(report["inputs"]["moving"]["path"], "moving.mha");
  EXPECT_EQ(report["inputs"]["frames_agree"], true);

  // The stages: one entry per level, levels counted from 1, at most 10 iterations each for the affine method.
  const Json & stages = report["stages"];
  ASSERT_FALSE(stages.empty());
  const bool affine = type == "0";
  EXPECT_EQ(report["method"]["name"], affine ? "affine" : "rigid");
  EXPECT_EQ(report["method"]["metric"]["histogram_bins"], 20);
  EXPECT_EQ(report["method"]["levels"].get<std::size_t>(), stages.size());
  for (std::size_t index = 0; index < stages.size(); ++index)
  {
    EXPECT_EQ(stages[index]["stage"], affine ? "affine" : "rigid");
    EXPECT_EQ(stages[index]["level"], index + 1);
    EXPECT_GE(stages[index]["iterations"].get<int>(), 1);
    if (affine)
    {
      EXPECT_LE(stages[index]["iterations"].get<int>(), 10);
    }
    // Mattes mutual information, negated by ITK: below zero for images that share any structure.
    EXPECT_LT(stages[index]["metric"].get<double>(), 0.0);
  }
  if (affine)
  {
    EXPECT_EQ(report["method"]["shrink_factors"].size(), stages.size());
    EXPECT_EQ(report["method"]["optimizer"]["maximum_step_length"], 4.0);
  }

  // The record's parameters are those of the transform file, to the digits JSON keeps.
  const std::vector<double> recorded = report["transform"]["parameters"].get<std::vector<double>>();
  const std::vector<double> written = ParametersInFile(m_Directory.File("found.tfm"));
  ASSERT_EQ(recorded.size(), 12u);
  ASSERT_EQ(written.size(), 12u);
  for (unsigned int index = 0; index < 12; ++index)
  {
    EXPECT_NEAR(recorded[index], written[index], 1e-9 * (1.0 + std::abs(written[index]))) << index;
  }

  // The registration brings the images closer on both measures.
  const Json & quality = report["quality"];
  EXPECT_GT(quality["foreground"]["voxels"].get<int>(), 1000);
  EXPECT_LT(quality["foreground"]["voxels"].get<int>(), 40 * 40 * 28);
  for (const char * measure : { "ncc", "mi" })
  {
    ASSERT_TRUE(quality["before"][measure].is_number()) << quality.dump();
    ASSERT_TRUE(quality["after"][measure].is_number()) << quality.dump();
    EXPECT_GT(quality["after"][measure].get<double>(), quality["before"][measure].get<double>()) << measure;
  }
  EXPECT_LE(quality["after"]["ncc"].get<double>(), 1.0);
  EXPECT_GT(quality["after"]["ncc"].get<double>(), 0.9);

  double sum = 0.0;
  for (const char * phase : { "reading", "registration", "writing", "quality" })
  {
    ASSERT_TRUE(report["seconds"].contains(phase)) << phase;
    EXPECT_GE(report["seconds"][phase].get<double>(), 0.0);
    sum += report["seconds"][phase].get<double>();
  }
  EXPECT_NEAR(report["total_seconds"].get<double>(), sum, 1e-9);
  EXPECT_GT(report["peak_memory_mib"].get<double>(), 1.0);

  const Json expectedOutputs = Json::array({ { { "role", "registered_image" }, { "path", "registered.mha" } },
                                             { { "role", "transform" }, { "path", "found.tfm" } } });
  EXPECT_EQ(report["outputs"], expectedOutputs);
}

INSTANTIATE_TEST_SUITE_P(Methods, regtoolReportOfMethod, ::testing::Values("0", "1"));

/** A mode of the extension methods, the record's method name for it, and the stage names its levels may carry. */
struct ExtensionMethodCase
{
  std::vector<std::string> options;
  const char *             methodName;
  std::vector<std::string> linearStages;
  bool                     deformable;
};

class regtoolReportOfExtensionMethod
  : public regtoolReportAndQa
  , public ::testing::WithParamInterface<ExtensionMethodCase>
{
};

// The accurate methods' stages and the deformable stage's levels are recorded as they ran: every linear stage
// at a level of the method, the deformable levels last, one per level, with the folding check beside them.
TEST_P(regtoolReportOfExtensionMethod, RecordsEveryStage)
{
  std::vector<std::string> options = GetParam().options;
  options.push_back("--report=run.json");
  ExpectSucceeded(Run(options));
  const Json   report = ReadReport("run.json");
  const Json & method = report["method"];
  EXPECT_EQ(method["name"], GetParam().methodName);
  ASSERT_TRUE(method["levels"].is_number()) << method.dump();
  const auto linearLevels = method["levels"].get<unsigned int>();
  if (GetParam().linearStages.front() == "search")
  {
    // The accurate methods' settings per level: one entry for each level.
    for (const char * table :
         { "smoothing_sigmas_mm", "virtual_spacings_mm", "samples_per_level", "flat_sample_rates" })
    {
      ASSERT_TRUE(method[table].is_array()) << table << ": " << method.dump();
      EXPECT_EQ(method[table].size(), linearLevels) << table;
    }
    EXPECT_GT(method["edge_quantile"].get<double>(), 0.0);
    // The points each level drew: on the affine method's finest level 1.5 % of the fixed image's voxels.
    const Json & size = report["inputs"]["fixed"]["size"];
    const double voxels = size[0].get<double>() * size[1].get<double>() * size[2].get<double>();
    const double fraction = method["finest_level_sample_fraction"].get<double>();
    const auto   finest = method["samples_per_level"].back().get<double>();
    EXPECT_EQ(finest, fraction > 0.0 ? std::round(fraction * voxels) : 30000.0) << method.dump();
  }

  const std::vector<std::string> & linearStages = GetParam().linearStages;
  std::size_t                      linearCount = 0;
  std::size_t                      deformableCount = 0;
  for (const Json & stage : report["stages"])
  {
    const auto name = stage["stage"].get<std::string>();
    if (name == "deformable")
    {
      ++deformableCount;
      EXPECT_EQ(stage["level"].get<std::size_t>(), deformableCount);
    }
    else
    {
      EXPECT_EQ(deformableCount, 0u) << "a linear stage after the deformable levels: " << report["stages"].dump();
      EXPECT_NE(std::find(linearStages.begin(), linearStages.end(), name), linearStages.end()) << name;
      EXPECT_GE(stage["level"].get<unsigned int>(), 1u);
      EXPECT_LE(stage["level"].get<unsigned int>(), linearLevels);
      ++linearCount;
    }
    EXPECT_GE(stage["iterations"].get<int>(), 1) << stage.dump();
    EXPECT_LT(stage["metric"].get<double>(), 0.0) << stage.dump();
  }
  EXPECT_GE(linearCount, linearLevels);

  if (GetParam().deformable)
  {
    const Json & deformable = report["deformable"];
    ASSERT_TRUE(deformable.is_object()) << report.dump();
    EXPECT_EQ(deformable["levels"].get<std::size_t>(), deformableCount);
    EXPECT_GE(deformableCount, 1u);
    EXPECT_EQ(deformable["folded_voxels"], 0);
    EXPECT_GT(deformable["minimum_jacobian_determinant"].get<double>(), 0.0);
  }
  else
  {
    EXPECT_FALSE(report.contains("deformable"));
    EXPECT_EQ(deformableCount, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Modes, regtoolReportOfExtensionMethod,
  ::testing::Values(ExtensionMethodCase{ { "--accurate" }, "affine", { "search", "rigid", "affine" }, false },
                    ExtensionMethodCase{ { "--accurate", "-r", "1" }, "rigid", { "search", "rigid" }, false },
                    ExtensionMethodCase{ { "--deformable" }, "affine", { "affine" }, true }));

// Standard output is that of the same run without the extensions, but for the listing of the two options.
TEST_F(regtoolReportAndQa, KeepsStandardOutput)
{
  const ProcessResult plain = Run({});
  ExpectSucceeded(plain);
  const ProcessResult extended = Run({ "--report=run.json", "--qa=qa.png" });
  ExpectSucceeded(extended);
  std::vector<std::string> expected = regtool_test::SplitLines(plain.standardOutput);
  // The listing's last line is "  Verbosity: 0", the 11th; the extension lines follow it.
  expected.insert(expected.begin() + 11, { "  QA picture file: qa.png", "  Report file: run.json" });
  EXPECT_EQ(regtool_test::SplitLines(extended.standardOutput), expected);
  EXPECT_EQ(extended.standardError, "");
}

// The picture: 3 × 2 panels of 256 pixels; the checkerboards (top row) are grey, the edges (bottom row) red
// over the grey registered image; every panel shows part of the phantom; and the record names the picture.
TEST_F(regtoolReportAndQa, QaPictureHasSixPanels)
{
  const ProcessResult result = Run({ "--qa=qa.png", "--report=run.json" });
  ExpectSucceeded(result);
  const auto picture = regtool_test::ReadImage<ColourImageType>(m_Directory.File("qa.png"));
  ASSERT_EQ(picture->GetLargestPossibleRegion().GetSize(), (ColourImageType::SizeType{ { 768, 512 } }));

  unsigned int brightPixels[2][3] = {};
  unsigned int redPixels[2][3] = {};
  for (itk::ImageRegionConstIteratorWithIndex<ColourImageType> it(picture, picture->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    const auto         pixel = it.Get();
    const unsigned int column = it.GetIndex()[0] / 256;
    const unsigned int row = it.GetIndex()[1] / 256;
    brightPixels[row][column] += pixel.GetRed() > 64;
    redPixels[row][column] += pixel.GetRed() == 255 && pixel.GetGreen() == 0 && pixel.GetBlue() == 0;
    if (row == 0)
    {
      ASSERT_TRUE(pixel.GetRed() == pixel.GetGreen() && pixel.GetGreen() == pixel.GetBlue()) << it.GetIndex();
    }
  }
  for (unsigned int column = 0; column < 3; ++column)
  {
    EXPECT_GT(brightPixels[0][column], 1000u) << "checkerboard " << column;
    EXPECT_GT(brightPixels[1][column], 1000u) << "edges " << column;
    EXPECT_GT(redPixels[1][column], 100u) << "edges " << column;
  }

  const Json report = ReadReport("run.json");
  EXPECT_EQ(report["outputs"].back(), (Json{ { "role", "qa_picture" }, { "path", "qa.png" } }));
  EXPECT_TRUE(report["seconds"].contains("qa_picture"));
}

struct RefusedValue
{
  const char * argument;
  const char * message;
};

class regtoolRefusedValue
  : public regtoolReportAndQa
  , public ::testing::WithParamInterface<RefusedValue>
{
};

// A value that names no file of the right kind ends the run before anything is read or written.
TEST_P(regtoolRefusedValue, EndsBeforeTheRun)
{
  const ProcessResult result = Run({ GetParam().argument });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, std::string("regtool: ") + GetParam().message + "\n");
  EXPECT_FALSE(FileExists(m_Directory.File("registered.mha")));
}

INSTANTIATE_TEST_SUITE_P(
  Values, regtoolRefusedValue,
  ::testing::Values(RefusedValue{ "--qa=picture.jpg", "--qa=picture.jpg: the file name is to end with .png" },
                    RefusedValue{ "--qa=", "--qa=: the file name is to end with .png" },
                    RefusedValue{ "--qa=.png", "--qa=.png: the file name is to end with .png" },
                    RefusedValue{ "--report=run.txt", "--report=run.txt: the file name is to end with .json" }));

struct UnwritableOutput
{
  const char * argument;
  const char * message;
};

class regtoolUnwritableOutput
  : public regtoolReportAndQa
  , public ::testing::WithParamInterface<UnwritableOutput>
{
};

// An output whose directory is missing is refused before the registration, like every other output: status 1,
// a line naming it, and nothing written.
TEST_P(regtoolUnwritableOutput, NamesTheFile)
{
  const ProcessResult result = Run({ GetParam().argument });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.standardError, std::string(GetParam().message) + "\n");
  EXPECT_FALSE(FileExists(m_Directory.File("registered.mha")));
  EXPECT_FALSE(FileExists(m_Directory.File("found.tfm")));
}

INSTANTIATE_TEST_SUITE_P(
  Files, regtoolUnwritableOutput,
  ::testing::Values(
    UnwritableOutput{
      "--report=missing/run.json",
      "The run record \"missing/run.json\" cannot be written: its directory \"missing\" does not exist." },
    UnwritableOutput{
      "--qa=missing/qa.png",
      "The QA picture \"missing/qa.png\" cannot be written: its directory \"missing\" does not exist." }));

// A run that fails writes neither record nor picture.
TEST_F(regtoolReportAndQa, FailedRunWritesNeither)
{
  regtool_test::WriteRampImage<2>(m_Directory.File("flat.mha"), 8);
  const ProcessResult result =
    RunRegtool({ "-f", "fixed.mha", "-m", "flat.mha", "--report=run.json", "--qa=qa.png" }, m_Directory.Path());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_FALSE(FileExists(m_Directory.File("run.json")));
  EXPECT_FALSE(FileExists(m_Directory.File("qa.png")));
}
} // namespace
