/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool end to end: a synthetic pair with a known transform is registered by the program, and what it
// writes (files, standard output, exit status) is checked from outside.
#include "regtoolTestSupport.h"

#include "itkAffineTransform.h"
#include "itkCompositeTransform.h"
#include "itkEuler3DTransform.h"
#include "itkIdentityTransform.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIterator.h"
#include "itkTranslationTransform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using regtool_test::ExpectSucceeded;
using regtool_test::FileExists;
using regtool_test::ImageType;
using regtool_test::MeasureMappingDistance;
using regtool_test::ProcessResult;
using regtool_test::ReadImage;
using regtool_test::ReadTransforms;
using regtool_test::RunRegtool;
using regtool_test::SplitLines;
using regtool_test::TemporaryDirectory;
using regtool_test::WriteTransforms;

namespace
{
using TransformType = itk::Transform<double, 3, 3>;
using AffineTransformType = itk::AffineTransform<double, 3>;
using FieldType = itk::Image<itk::Vector<float, 3>, 3>;

const char * const registerFailure = "Could not register images !.";

/** The known misalignment of the affine cases: a few degrees, a couple of millimetres, a few per cent of
 * scale, about the centre of the phantom. It maps fixed points onto moving points. */
AffineTransformType::Pointer
KnownAffine(const ImageType * fixed)
{
  AffineTransformType::InputPointType centre;
  for (unsigned int d = 0; d < 3; ++d)
  {
    centre[d] =
      fixed->GetOrigin()[d] + 0.5 * (fixed->GetLargestPossibleRegion().GetSize()[d] - 1) * fixed->GetSpacing()[d];
  }
  return regtool_test::KnownAffineAbout(centre);
}

/** A rigid misalignment: 3 degrees about y and a shift of (1.5, 1, -2) mm about the phantom's centre. */
itk::Euler3DTransform<double>::Pointer
KnownRigid(const ImageType * fixed)
{
  auto rigid = itk::Euler3DTransform<double>::New();
  auto centre = KnownAffine(fixed)->GetCenter();
  rigid->SetCenter(centre);
  rigid->SetRotation(0.0, 3.0 * 3.14159265358979 / 180.0, 0.0);
  itk::Euler3DTransform<double>::OutputVectorType shift;
  shift[0] = 1.5;
  shift[1] = 1.0;
  shift[2] = -2.0;
  rigid->SetTranslation(shift);
  return rigid;
}

/** A fixed phantom and the moving image that the known transform makes of it, written as fixed.mha and
 * moving.mha; moving(T(x)) = fixed(x). */
class regtoolDriver : public ::testing::Test
{
protected:
  regtoolDriver()
  {
    // The phantom extends beyond the images' grid, so that moving the grid brings in content instead of
    // an empty border.
    m_Source =
      regtool_test::MakeDetailedPhantom({ { 56, 56, 56 } }, ImageType::SpacingType(1.0), ImageType::PointType(-8.0));
    auto grid = ImageType::New();
    grid->SetRegions(ImageType::SizeType{ { 40, 40, 40 } });
    m_Fixed = regtool_test::ResampleImage(m_Source, itk::IdentityTransform<double, 3>::New(), grid);
  }

  void
  WritePair(const TransformType * known)
  {
    regtool_test::WriteImage(m_Fixed, m_Directory.File("fixed.mha"));
    regtool_test::WriteImage(regtool_test::ResampleImage(m_Source, known->GetInverseTransform(), m_Fixed),
                             m_Directory.File("moving.mha"));
  }

  ProcessResult
  Run(std::vector<std::string> extraArguments)
  {
    std::vector<std::string> arguments{ "-f", "fixed.mha", "-m", "moving.mha" };
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    return RunRegtool(arguments, m_Directory.Path());
  }

  /** Mean and largest distance between the transform in a file and the known one, over the fixed grid. */
  regtool_test::MappingDistance
  ErrorOf(const std::string & transformFile, const TransformType * known)
  {
    const auto transforms = ReadTransforms(m_Directory.File(transformFile));
    EXPECT_EQ(transforms.size(), 1u);
    return MeasureMappingDistance(transforms.front(), known, m_Fixed);
  }

  TemporaryDirectory m_Directory;
  ImageType::Pointer m_Source;
  ImageType::Pointer m_Fixed;
};

/** The lines of standard output after the argument listing and its empty line. */
std::vector<std::string>
LinesAfterListing(const ProcessResult & result)
{
  const auto lines = SplitLines(result.standardOutput);
  return lines.size() > 12 ? std::vector<std::string>(lines.begin() + 12, lines.end()) : std::vector<std::string>();
}
} // namespace

// Tolerances of the registrations below. The methods' settings are fixed (10 gradient-descent iterations
// on each of at most three levels for the affine method; Powell from the centred start, with a value
// tolerance of 0.1, for the rigid one), so what they reach on the 40-voxel phantom is a property of
// those settings, measured here: the affine run takes the mean distance to the known mapping from about
// 2.9 mm to about 0.8 mm and the rigid run from 2.8 mm to 0.15-0.35 mm, every run alike (both metrics
// sample with a fixed seed; before the rigid one had it, 200 runs of the same case spread up to 0.30 mm
// mean, 0.71 mm largest). The bounds leave room for rounding across machines and thread counts, and stay
// far below the misalignment before registration, which the tests check as well.
constexpr double affineMeanTolerance = 1.0;
constexpr double affineMaxTolerance = 2.5;
constexpr double rigidMeanTolerance = 0.5;
constexpr double rigidMaxTolerance = 1.2;

TEST_F(regtoolDriver, AffineRegistersKnownPair)
{
  WritePair(KnownAffine(m_Fixed));
  const auto ideal = KnownAffine(m_Fixed);

  const ProcessResult result = Run({});

  ExpectSucceeded(result);
  const auto lines = LinesAfterListing(result);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1") << "the frames of the pair agree";
  EXPECT_EQ(lines[1], "generating data for image factory");
  EXPECT_EQ(result.standardError, "");

  const auto written = ReadTransforms(m_Directory.File("output.mat"));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_STREQ(written.front()->GetNameOfClass(), "MatrixOffsetTransformBase");
  EXPECT_EQ(written.front()->GetFixedParameters(), TransformType::FixedParametersType(3, 0.0)) << "centre at 0";

  const auto before = MeasureMappingDistance(itk::AffineTransform<double, 3>::New(), ideal, m_Fixed);
  const auto after = ErrorOf("output.mat", ideal);
  RecordProperty("affine_mean_error_mm", std::to_string(after.mean));
  EXPECT_LT(after.mean, affineMeanTolerance) << "before registration: " << before.mean;
  EXPECT_LT(after.maximum, affineMaxTolerance);
  EXPECT_LT(after.mean, 0.5 * before.mean);

  // The registered image is the moving image carried through the transform, on the moving image's grid.
  const auto registered = ReadImage(m_Directory.File("output.mha"));
  EXPECT_EQ(registered->GetLargestPossibleRegion(), m_Fixed->GetLargestPossibleRegion());
  EXPECT_EQ(registered->GetSpacing(), m_Fixed->GetSpacing());
}

TEST_F(regtoolDriver, RigidRegistersKnownPair)
{
  WritePair(KnownRigid(m_Fixed));
  const auto ideal = KnownRigid(m_Fixed);

  const ProcessResult result = Run({ "-r", "1" });

  ExpectSucceeded(result);
  const auto lines = LinesAfterListing(result);
  ASSERT_EQ(lines.size(), 10u) << result.standardOutput;
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], "generating data for image factory");
  EXPECT_EQ(lines[2], "Launching registration ... ");
  EXPECT_EQ(lines[3].rfind(" RotationAbout X  = ", 0), 0u);
  EXPECT_EQ(lines[8].rfind(" Translation Z    = ", 0), 0u);
  EXPECT_EQ(lines[9], "generating data for image factory") << "the final resampling";

  const auto written = ReadTransforms(m_Directory.File("output.mat"));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_STREQ(written.front()->GetNameOfClass(), "MatrixOffsetTransformBase") << "not an Euler transform";
  const auto before = MeasureMappingDistance(itk::AffineTransform<double, 3>::New(), ideal, m_Fixed);
  const auto after = ErrorOf("output.mat", ideal);
  RecordProperty("rigid_mean_error_mm", std::to_string(after.mean));
  EXPECT_LT(after.mean, rigidMeanTolerance) << "before registration: " << before.mean << " max " << after.maximum;
  EXPECT_LT(after.maximum, rigidMaxTolerance);
}

TEST_F(regtoolDriver, TransformFormatsFollowTheFileName)
{
  WritePair(KnownRigid(m_Fixed));
  const auto ideal = KnownRigid(m_Fixed);

  for (const std::string name : { "found.tfm", "found.txt", "found.h5", "found.mat" })
  {
    SCOPED_TRACE(name);
    const ProcessResult result = Run({ "-r", "1", "-t", name, "-o", "registered.nii.gz" });
    ExpectSucceeded(result);
    EXPECT_LT(ErrorOf(name, ideal).mean, rigidMeanTolerance);
    EXPECT_TRUE(FileExists(m_Directory.File("registered.nii.gz")));
  }
}

TEST_F(regtoolDriver, EmptyTransformNameWritesOnlyTheImage)
{
  WritePair(KnownRigid(m_Fixed));

  const ProcessResult result = Run({ "-r", "1", "--output-transform=" });

  ExpectSucceeded(result);
  EXPECT_TRUE(FileExists(m_Directory.File("output.mha")));
  EXPECT_FALSE(FileExists(m_Directory.File("output.mat")));
}

TEST_F(regtoolDriver, OtherRegistrationTypesRunTheAffineMethod)
{
  WritePair(KnownAffine(m_Fixed));
  for (const std::string type : { "0", "2", "7" })
  {
    const ProcessResult result = Run({ "-r", type });
    ExpectSucceeded(result);
    EXPECT_EQ(result.standardOutput.find("Launching registration"), std::string::npos) << "type " << type;
  }
}

namespace
{
struct FailureCase
{
  const char *             name;
  std::vector<std::string> arguments;
  std::string              message;      ///< the driver's line on standard output
  bool                     imageWritten; ///< output.mha exists afterwards
};

void
PrintTo(const FailureCase & c, std::ostream * os)
{
  *os << c.name;
}

// Each row names files that the fixture below prepares in the run's directory.
// clang-format off
const FailureCase failureCases[] = {
  { "MissingMovingImage",    { "-m", "absent.mha" },                 "Could not read one of the input images.", false },
  { "UnreadableMovingImage", { "-m", "garbage.mha" },                "Could not read one of the input images.", false },
  { "MissingInputField",     { "-b", "absent.mha" },                 "Could not read the input field.",         false },
  { "MissingTransform",      { "-p", "absent.tfm" },                 "Could not read the input transform.",     false },
  { "GarbageTransform",      { "-p", "garbage.tfm" },                "Could not read the input transform.",     false },
  { "EmptyTransformFile",    { "-p", "empty.tfm" },                  "Could not read the input transform.",     false },
  { "TwoDimensionalTransform", { "-p", "planar.tfm" },
    "Could not cast input transform to a usable transform for the factory.",                                  false },
  // MRC holds 3-D images of uchar, short, ushort and float voxels, not int ones.
  { "TypeTheFormatCannotHold",     { "-o", "output.mrc", "--output-type=int" }, registerFailure,              false },
};
// clang-format on

class regtoolDriverFailure
  : public regtoolDriver
  , public ::testing::WithParamInterface<FailureCase>
{
};
} // namespace

TEST_P(regtoolDriverFailure, EndsWithMessageOnStandardOutput)
{
  const FailureCase & c = GetParam();
  WritePair(KnownRigid(m_Fixed));
  std::ofstream(m_Directory.File("garbage.mha")) << "ObjectType = Image\nNDims = 3\nDimSize = 4 4\n";
  std::ofstream(m_Directory.File("garbage.tfm")) << "this is not a transform file\n";
  std::ofstream(m_Directory.File("empty.tfm"));
  WriteTransforms({ itk::AffineTransform<double, 2>::New() }, m_Directory.File("planar.tfm"));

  std::vector<std::string> arguments = c.arguments;
  arguments.insert(arguments.end(), { "-r", "1" });
  const ProcessResult result = Run(arguments);

  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, 1);
  const auto lines = SplitLines(result.standardOutput);
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << result.standardOutput;
  EXPECT_EQ(FileExists(m_Directory.File("output.mha")), c.imageWritten);
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolDriverFailure, ::testing::ValuesIn(failureCases),
                         [](const auto & info) { return std::string(info.param.name); });

TEST_F(regtoolDriver, TwoTransformsInFileUsesTheFirst)
{
  WritePair(KnownRigid(m_Fixed));
  const auto ideal = KnownRigid(m_Fixed);
  WriteTransforms({ ideal, itk::TranslationTransform<double, 3>::New() }, m_Directory.File("two.tfm"));

  const ProcessResult result = Run({ "-r", "1", "-p", "two.tfm" });

  ExpectSucceeded(result);
  const auto lines = LinesAfterListing(result);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "entering the transform file");
  EXPECT_EQ(lines[1], "The input transform file contains more than one transform, we use the first one.");
  EXPECT_EQ(lines[2], "1") << "the frame check comes after the transform file";
  EXPECT_LT(ErrorOf("output.mat", ideal).mean, rigidMeanTolerance);
}

TEST_F(regtoolDriver, InitialTransformRoundTrip)
{
  // The transform of a first run, given back with -p, starts the second run where the first one ended:
  // the second result includes the first, refined further. (Were -p ignored, the deterministic affine
  // method would write the first result once more.)
  WritePair(KnownAffine(m_Fixed));
  const auto ideal = KnownAffine(m_Fixed);

  ExpectSucceeded(Run({ "-t", "first.tfm" }));
  const ProcessResult second = Run({ "-p", "first.tfm", "-t", "second.tfm" });
  ExpectSucceeded(second);
  const auto firstTransform = ReadTransforms(m_Directory.File("first.tfm")).front();
  const auto secondTransform = ReadTransforms(m_Directory.File("second.tfm")).front();
  EXPECT_GT(MeasureMappingDistance(firstTransform, secondTransform, m_Fixed).mean, 1e-3);
  EXPECT_LT(ErrorOf("second.tfm", ideal).mean, affineMeanTolerance);

  // Started from the exact answer, the registration ends closer to it than when started from nothing.
  WriteTransforms({ ideal }, m_Directory.File("ideal.tfm"));
  ExpectSucceeded(Run({ "-p", "ideal.tfm", "-t", "from-ideal.tfm" }));
  EXPECT_LT(ErrorOf("from-ideal.tfm", ideal).mean, ErrorOf("first.tfm", ideal).mean);
}

TEST_F(regtoolDriver, InitialTransformOfAnyLinearKindIsInTheWrittenTransform)
{
  // A translation, and a composite of a translation and a rotation, given with -p: the transform file must
  // hold what moved the image, as it does for the same mapping given as an AffineTransform.
  WritePair(KnownAffine(m_Fixed));
  auto                                                   translation = itk::TranslationTransform<double, 3>::New();
  itk::TranslationTransform<double, 3>::OutputVectorType shift;
  shift[0] = 5.0;
  shift[1] = -2.0;
  shift[2] = 1.0;
  translation->Translate(shift);
  auto rotation = KnownRigid(m_Fixed);
  auto composite = itk::CompositeTransform<double, 3>::New();
  composite->AddTransform(translation);
  composite->AddTransform(rotation);
  // The same mappings as affine transforms: x + shift, and R x + o + shift (a composite applies its last
  // transform first).
  auto translationAsAffine = AffineTransformType::New();
  translationAsAffine->SetOffset(shift);
  auto compositeAsAffine = AffineTransformType::New();
  compositeAsAffine->SetMatrix(rotation->GetMatrix());
  compositeAsAffine->SetOffset(rotation->GetOffset() + shift);

  const std::vector<std::pair<const TransformType *, const TransformType *>> cases{
    { translation, translationAsAffine }, { composite, compositeAsAffine }
  };
  for (const auto & [given, asAffine] : cases)
  {
    SCOPED_TRACE(given->GetNameOfClass());
    WriteTransforms({ given }, m_Directory.File("given.h5"));
    WriteTransforms({ asAffine }, m_Directory.File("affine.h5"));
    ExpectSucceeded(Run({ "-p", "given.h5", "-o", "given.mha", "-t", "given.tfm" }));
    ExpectSucceeded(Run({ "-p", "affine.h5", "-o", "affine.mha", "-t", "affine.tfm" }));

    EXPECT_EQ(regtool_test::ReadFile(m_Directory.File("given.mha")),
              regtool_test::ReadFile(m_Directory.File("affine.mha")))
      << "the two starts move the image alike";
    const auto written = ReadTransforms(m_Directory.File("given.tfm")).front();
    const auto reference = ReadTransforms(m_Directory.File("affine.tfm")).front();
    EXPECT_LT(MeasureMappingDistance(written, reference, m_Fixed).maximum, 1e-6);
  }
}

TEST_F(regtoolDriver, InitialFieldStartsTheRegistration)
{
  // The moving image is the fixed one shifted by a known translation, and the input field holds exactly
  // that translation: the registered image lines up with the fixed one, the transform file holds what
  // was found on top of the field (nearly the identity), and the output field holds the whole result.
  auto                                                   shift = itk::TranslationTransform<double, 3>::New();
  itk::TranslationTransform<double, 3>::OutputVectorType offset;
  offset[0] = 3.0;
  offset[1] = -2.0;
  offset[2] = 1.5;
  shift->SetOffset(offset);
  WritePair(shift);

  auto field = FieldType::New();
  field->CopyInformation(m_Fixed);
  field->SetRegions(m_Fixed->GetLargestPossibleRegion());
  field->Allocate();
  FieldType::PixelType displacement;
  for (unsigned int d = 0; d < 3; ++d)
  {
    displacement[d] = static_cast<float>(offset[d]);
  }
  field->FillBuffer(displacement);
  auto fieldWriter = itk::ImageFileWriter<FieldType>::New();
  fieldWriter->SetFileName(m_Directory.File("field.mha"));
  fieldWriter->SetInput(field);
  fieldWriter->Update();

  const ProcessResult result = Run({ "-r", "1", "-b", "field.mha", "-O" });

  ExpectSucceeded(result);
  const auto lines = SplitLines(result.standardOutput);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The initial displacement field is not linear: output.mat holds the linear transform found "
                      "on top of it."),
            lines.end())
    << result.standardOutput;
  const auto identity = itk::AffineTransform<double, 3>::New();
  EXPECT_LT(ErrorOf("output.mat", identity).mean, rigidMeanTolerance);

  using OutputFieldType = itk::Image<itk::Vector<double, 3>, 3>;
  const auto outputField = ReadImage<OutputFieldType>(m_Directory.File("output-field.mha"));
  EXPECT_EQ(outputField->GetLargestPossibleRegion(), m_Fixed->GetLargestPossibleRegion());
  // Away from the border, where the input field ends, the whole result is the known translation.
  OutputFieldType::IndexType centre = { { 20, 20, 20 } };
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(outputField->GetPixel(centre)[d], offset[d], 0.3) << "axis " << d;
  }
}

TEST_F(regtoolDriver, OutputFieldLiesOnTheFixedGrid)
{
  WritePair(KnownRigid(m_Fixed));
  const auto ideal = KnownRigid(m_Fixed);

  const ProcessResult result = Run({ "-r", "1", "-Ofield.nii.gz" });

  ExpectSucceeded(result);
  using OutputFieldType = itk::Image<itk::Vector<double, 3>, 3>;
  const auto field = ReadImage<OutputFieldType>(m_Directory.File("field.nii.gz"));
  EXPECT_EQ(field->GetLargestPossibleRegion(), m_Fixed->GetLargestPossibleRegion());
  EXPECT_EQ(field->GetSpacing(), m_Fixed->GetSpacing());
  EXPECT_EQ(field->GetOrigin(), m_Fixed->GetOrigin());
  // Each voxel holds T(x) - x of the transform written beside it.
  const auto                 found = ReadTransforms(m_Directory.File("output.mat")).front();
  OutputFieldType::IndexType index = { { 7, 30, 20 } };
  OutputFieldType::PointType point;
  field->TransformIndexToPhysicalPoint(index, point);
  const auto expected = found->TransformPoint(point) - point;
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(field->GetPixel(index)[d], expected[d], 1e-3);
  }
}

TEST_F(regtoolDriver, VerbosityWritesProgressToStandardErrorOnly)
{
  WritePair(KnownAffine(m_Fixed));

  const ProcessResult quiet = Run({ "-t", "quiet.tfm" });
  const ProcessResult verbose = Run({ "-t", "verbose.tfm", "-v2" });

  ExpectSucceeded(quiet);
  ExpectSucceeded(verbose);
  auto quietLines = SplitLines(quiet.standardOutput);
  auto verboseLines = SplitLines(verbose.standardOutput);
  ASSERT_EQ(quietLines.size(), verboseLines.size());
  for (std::size_t i = 0; i < quietLines.size(); ++i)
  {
    if (quietLines[i].rfind("  Output transform file: ", 0) == 0 || quietLines[i].rfind("  Verbosity: ", 0) == 0)
    {
      continue; // the two settings that differ between the runs
    }
    EXPECT_EQ(quietLines[i], verboseLines[i]);
  }
  EXPECT_EQ(quiet.standardError, "");
  const auto progress = SplitLines(verbose.standardError);
  const auto has = [&progress](const std::string & text)
  {
    return std::any_of(progress.begin(), progress.end(),
                       [&text](const std::string & line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("reading")) << verbose.standardError;
  EXPECT_TRUE(has("resampling"));
  EXPECT_TRUE(has("level 1 of"));
  EXPECT_TRUE(has("iteration"));
  EXPECT_TRUE(has("writing"));
  EXPECT_EQ(regtool_test::ReadFile(m_Directory.File("quiet.tfm")),
            regtool_test::ReadFile(m_Directory.File("verbose.tfm")))
    << "verbosity changes nothing in the result";
}

namespace
{
/** The parameters (matrix row by row, then offset) that a default run writes for one known pair. */
struct PinnedResult
{
  const char *             name;
  std::vector<std::string> arguments;
  bool                     rigidPair;
  std::array<double, 12>   parameters;
};

void
PrintTo(const PinnedResult & c, std::ostream * os)
{
  *os << c.name;
}

// What the default runs write today on the driver's phantom pairs, at 2 threads. A change of these is a
// change of every result the program gives: a faster path must leave them as they are, to 12 significant
// significant digits (the order of a floating-point sum may change the last ones).
// clang-format off
const PinnedResult pinnedResults[] = {
  { "Affine", {}, false,
    { 1.0158064037844865, -0.02959918663342552, 0.028178612094574628,
      0.049433224622534432, 1.0051453071119245, -0.017802478450273752,
      0.0010385220759219138, -0.014078547763891957, 1.0082593490321847,
      1.6560911799816165, -2.1858125817541212, 1.0820148156037133 } },
  { "Rigid", { "-r", "1" }, true,
    { 0.99840724971176509, 0, 0.056417760705199681,
      -0.00062219453162185945, 0.99993918595362985, 0.011010779643457704,
      -0.056414329712884057, -0.01102834504320402, 0.9983465325269848,
      0.43309364122605443, 0.75229468205603123, -0.69143559159520862 } },
};
// clang-format on

class regtoolDriverPinned
  : public regtoolDriver
  , public ::testing::WithParamInterface<PinnedResult>
{
};
} // namespace

TEST_P(regtoolDriverPinned, WritesTheSameParametersInEveryRun)
{
  const PinnedResult &         c = GetParam();
  const TransformType::Pointer known =
    c.rigidPair ? TransformType::Pointer(KnownRigid(m_Fixed)) : TransformType::Pointer(KnownAffine(m_Fixed));
  WritePair(known);
  std::vector<std::string> second = c.arguments;
  second.insert(second.end(), { "-t", "second.mat", "-o", "second.mha" });

  ExpectSucceeded(Run(c.arguments));
  ExpectSucceeded(Run(second));

  const auto written = ReadTransforms(m_Directory.File("output.mat"));
  ASSERT_EQ(written.size(), 1u);
  const auto & parameters = written.front()->GetParameters();
  ASSERT_EQ(parameters.size(), c.parameters.size());
  std::ostringstream found;
  found.precision(17);
  for (unsigned int i = 0; i < parameters.size(); ++i)
  {
    found << (i == 0 ? "" : ", ") << parameters[i];
  }
  for (unsigned int i = 0; i < parameters.size(); ++i)
  {
    EXPECT_NEAR(parameters[i], c.parameters[i], std::max(1e-12 * std::abs(c.parameters[i]), 1e-15))
      << "parameter " << i << "; written: " << found.str();
  }
  EXPECT_EQ(regtool_test::ReadFile(m_Directory.File("second.mat")),
            regtool_test::ReadFile(m_Directory.File("output.mat")));
  EXPECT_EQ(regtool_test::ReadFile(m_Directory.File("second.mha")),
            regtool_test::ReadFile(m_Directory.File("output.mha")));
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolDriverPinned, ::testing::ValuesIn(pinnedResults),
                         [](const auto & info) { return std::string(info.param.name); });

// Other thread counts split the metric's sums otherwise, so their results may differ in the last digits,
// and no more than that.
TEST_F(regtoolDriver, OtherThreadCountsAgreeClosely)
{
  WritePair(KnownAffine(m_Fixed));

  const ProcessResult one = Run({ "--threads=1", "-t", "one.mat", "-o", "one.mha" });
  const ProcessResult four = Run({ "--threads=4", "-t", "four.mat", "-o", "four.mha" });

  ExpectSucceeded(one);
  ExpectSucceeded(four);
  EXPECT_NE(one.standardOutput.find("\n  Threads: 1\n"), std::string::npos) << one.standardOutput;
  EXPECT_NE(four.standardOutput.find("\n  Threads: 4\n"), std::string::npos) << four.standardOutput;
  const auto fromOne = ReadTransforms(m_Directory.File("one.mat"));
  const auto fromFour = ReadTransforms(m_Directory.File("four.mat"));
  ASSERT_EQ(fromOne.size(), 1u);
  ASSERT_EQ(fromFour.size(), 1u);
  const auto apart = MeasureMappingDistance(fromOne.front(), fromFour.front(), m_Fixed);
  EXPECT_LT(apart.maximum, 1e-3) << "mm between the results of 1 and 4 threads";
  EXPECT_LT(ErrorOf("four.mat", KnownAffine(m_Fixed)).mean, affineMeanTolerance);
}
