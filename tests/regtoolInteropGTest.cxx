/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// What regtool writes for other tools: the affine transform file that stock ITK and plastimatch read, the
// elastix transform file that transformix applies, and the registered image on the fixed grid and in other
// pixel types. The peers' own programs are run where they are installed (scripts/test installs them).
#include "regtoolTestSupport.h"

#include "itkAffineTransform.h"
#include "itkEuler3DTransform.h"
#include "itkIdentityTransform.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkTransformFileReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using regtool_test::ExpectSucceeded;
using regtool_test::ImageType;
using regtool_test::ProcessResult;
using regtool_test::ReadImage;
using regtool_test::ReadStockTransforms;
using regtool_test::RunRegtool;
using regtool_test::TemporaryDirectory;

namespace
{
using TransformType = itk::Transform<double, 3, 3>;
using AffineTransformType = itk::AffineTransform<double, 3>;
using FieldType = itk::Image<itk::Vector<float, 3>, 3>;

ImageType::SpacingType
Spacing(double x, double y, double z)
{
  ImageType::SpacingType spacing;
  spacing[0] = x;
  spacing[1] = y;
  spacing[2] = z;
  return spacing;
}

/** The full path of a program found on PATH, or an empty string. */
std::string
FindProgram(const std::string & name)
{
  const char *       path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "");
  std::string        directory;
  while (std::getline(directories, directory, ':'))
  {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
    {
      return candidate;
    }
  }
  return "";
}

/** The line of an ITK text transform file that starts with the label, without the label. */
std::string
TransformFileLine(const std::string & path, const std::string & label)
{
  for (const auto & line : regtool_test::SplitLines(regtool_test::ReadFile(path)))
  {
    if (line.compare(0, label.size(), label) == 0)
    {
      return line.substr(label.size());
    }
  }
  return "";
}

/** Normalised cross-correlation of two images on the same grid, over the voxels where either is brighter
 * than a tenth of the first one's brightest voxel. */
double
ForegroundCorrelation(const ImageType * first, const ImageType * second)
{
  EXPECT_EQ(first->GetLargestPossibleRegion(), second->GetLargestPossibleRegion());
  float brightest = 0.0f;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(first, first->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    brightest = std::max(brightest, it.Get());
  }
  double sumA = 0.0, sumB = 0.0, sumAA = 0.0, sumBB = 0.0, sumAB = 0.0;
  double count = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(first, first->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    const double a = it.Get();
    const double b = second->GetPixel(it.GetIndex());
    if (a > 0.1 * brightest || b > 0.1 * brightest)
    {
      sumA += a;
      sumB += b;
      sumAA += a * a;
      sumBB += b * b;
      sumAB += a * b;
      count += 1.0;
    }
  }
  EXPECT_GT(count, 1000.0) << "the foreground is a few voxels only";
  const double covariance = sumAB - sumA * sumB / count;
  const double varianceA = sumAA - sumA * sumA / count;
  const double varianceB = sumBB - sumB * sumB / count;
  return covariance / std::sqrt(varianceA * varianceB);
}

/** The component type of an image file, as its image IO reads the header. */
itk::IOComponentEnum
ComponentTypeOf(const std::string & path)
{
  auto io = itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::ImageIOFactory::ReadMode);
  EXPECT_TRUE(io);
  if (!io)
  {
    return itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  }
  io->SetFileName(path);
  io->ReadImageInformation();
  return io->GetComponentType();
}

/** Writes a float image as an image of TPixel, each value scaled, shifted, rounded and clamped to the type's
 * range. */
template <typename TPixel>
void
WriteConverted(const ImageType * image, const std::string & path, double scale = 1.0, double shift = 0.0)
{
  using OutputImageType = itk::Image<TPixel, 3>;
  auto converted = OutputImageType::New();
  converted->CopyInformation(image);
  converted->SetRegions(image->GetLargestPossibleRegion());
  converted->Allocate();
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    const double value = std::round(it.Get() * scale + shift);
    converted->SetPixel(it.GetIndex(), static_cast<TPixel>(std::min(
                                         std::max(value, static_cast<double>(std::numeric_limits<TPixel>::lowest())),
                                         static_cast<double>(std::numeric_limits<TPixel>::max()))));
  }
  auto writer = itk::ImageFileWriter<OutputImageType>::New();
  writer->SetInput(converted);
  writer->SetFileName(path);
  writer->Update();
}

/** A pair whose grids differ in size, spacing, origin and direction: the fixed image lies obliquely (a
 * rotation about an axis that is none of its own), the moving image on an axis-aligned grid of its own, so
 * that a peer which confused the two grids, or transposed a direction, would resample something else. The
 * moving image is the phantom carried through a small affine, with intensities from -20 to about 300. */
class regtoolInterop : public ::testing::Test
{
protected:
  regtoolInterop()
  {
    m_Source =
      regtool_test::MakeDetailedPhantom({ { 64, 64, 64 } }, ImageType::SpacingType(1.0), ImageType::PointType(-12.0));
    auto fixedGrid = ImageType::New();
    fixedGrid->SetRegions(ImageType::SizeType{ { 36, 34, 32 } });
    fixedGrid->SetSpacing(Spacing(1.1, 1.0, 1.2));
    auto tilt = itk::Euler3DTransform<double>::New();
    tilt->SetRotation(0.15, -0.1, 0.2);
    fixedGrid->SetDirection(tilt->GetMatrix());
    fixedGrid->SetOrigin(regtool_test::Point(4.0, -3.0, 2.0));
    m_Fixed = regtool_test::ResampleImage(m_Source, itk::IdentityTransform<double, 3>::New(), fixedGrid);

    auto movingGrid = ImageType::New();
    movingGrid->SetRegions(ImageType::SizeType{ { 30, 32, 28 } });
    movingGrid->SetSpacing(Spacing(1.4, 1.3, 1.5));
    movingGrid->SetOrigin(regtool_test::Point(-2.0, -4.0, -3.0));
    auto known = AffineTransformType::New();
    known->SetCenter(regtool_test::Point(20.0, 20.0, 20.0));
    known->Scale(1.02);
    AffineTransformType::OutputVectorType shift;
    shift[0] = 1.5;
    shift[1] = -1.0;
    shift[2] = 0.5;
    known->Translate(shift);
    m_Moving = regtool_test::ResampleImage(m_Source, known->GetInverseTransform(), movingGrid);
    for (itk::ImageRegionIterator<ImageType> it(m_Moving, m_Moving->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
    {
      it.Set(it.Get() * 320.0f - 20.0f);
    }
    regtool_test::WriteImage(m_Fixed, m_Directory.File("fixed.mha"));
    regtool_test::WriteImage(m_Moving, m_Directory.File("moving.mha"));
  }

  /** Runs regtool on the pair with the given extra arguments, and asserts that it succeeded. */
  void
  Register(const std::vector<std::string> & extraArguments)
  {
    std::vector<std::string> arguments{ "-f", "fixed.mha", "-m", "moving.mha" };
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    ExpectSucceeded(RunRegtool(arguments, m_Directory.Path()), "regtool");
  }

  /** Runs a peer's program in the pair's directory; the test is skipped when it is not installed. */
  ProcessResult
  RunPeer(const std::string & program, std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), FindProgram(program));
    return regtool_test::RunProcess(arguments, m_Directory.Path());
  }

  TemporaryDirectory m_Directory;
  ImageType::Pointer m_Source;
  ImageType::Pointer m_Fixed;
  ImageType::Pointer m_Moving;
};

#define REGTOOL_SKIP_WITHOUT(program, package)                                                                         \
  if (FindProgram(program).empty())                                                                                    \
  {                                                                                                                    \
    GTEST_SKIP() << program << " is not installed (Debian package " << package << "; scripts/test installs it)";       \
  }
} // namespace

TEST_F(regtoolInterop, AffineFileHoldsTheSameParametersForStockItk)
{
  Register({ "-t", "found.tfm", "--output-affine=affine.tfm" });
  Register({ "-t", "found.tfm", "--output-affine=affine.h5", "-o", "again.mha" });

  // The text files differ in the class name alone.
  EXPECT_EQ(TransformFileLine(m_Directory.File("found.tfm"), "Transform: "), "MatrixOffsetTransformBase_double_3_3");
  EXPECT_EQ(TransformFileLine(m_Directory.File("affine.tfm"), "Transform: "), "AffineTransform_double_3_3");
  EXPECT_EQ(TransformFileLine(m_Directory.File("affine.tfm"), "Parameters: "),
            TransformFileLine(m_Directory.File("found.tfm"), "Parameters: "));
  EXPECT_EQ(TransformFileLine(m_Directory.File("affine.tfm"), "FixedParameters: "), "0 0 0");

  // Stock ITK reads both formats as an AffineTransform (this test never registers the -t file's class).
  const auto text = ReadStockTransforms(m_Directory.File("affine.tfm"));
  const auto hdf5 = ReadStockTransforms(m_Directory.File("affine.h5"));
  ASSERT_EQ(text.size(), 1u);
  ASSERT_EQ(hdf5.size(), 1u);
  ASSERT_NE(dynamic_cast<const AffineTransformType *>(hdf5.front().GetPointer()), nullptr);
  EXPECT_EQ(hdf5.front()->GetParameters(), text.front()->GetParameters());
  EXPECT_EQ(hdf5.front()->GetFixedParameters(), TransformType::FixedParametersType(3, 0.0));
}

TEST_F(regtoolInterop, FixedGridImageIsTheMovingImageThroughTheTransform)
{
  Register({ "--output-grid=fixed", "--output-affine=affine.tfm", "-o", "registered.mha" });

  const auto registered = ReadImage(m_Directory.File("registered.mha"));
  EXPECT_EQ(registered->GetLargestPossibleRegion(), m_Fixed->GetLargestPossibleRegion());
  EXPECT_EQ(registered->GetSpacing(), m_Fixed->GetSpacing());
  EXPECT_EQ(registered->GetOrigin(), m_Fixed->GetOrigin());
  // MetaImage keeps the direction to the digits it prints.
  for (unsigned int row = 0; row < 3; ++row)
  {
    for (unsigned int column = 0; column < 3; ++column)
    {
      EXPECT_NEAR(registered->GetDirection()[row][column], m_Fixed->GetDirection()[row][column], 1e-6);
    }
  }
  const auto transforms = ReadStockTransforms(m_Directory.File("affine.tfm"));
  ASSERT_EQ(transforms.size(), 1u);
  const auto expected = regtool_test::ResampleImage(m_Moving, transforms.front(), registered);
  double     largest = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(registered, registered->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    largest = std::max(largest, std::abs(static_cast<double>(it.Get()) - expected->GetPixel(it.GetIndex())));
  }
  EXPECT_LT(largest, 1e-3) << "on intensities up to 300";

  // The default grid is still the moving image's.
  Register({ "-o", "default.mha" });
  const auto onMovingGrid = ReadImage(m_Directory.File("default.mha"));
  EXPECT_EQ(onMovingGrid->GetLargestPossibleRegion(), m_Moving->GetLargestPossibleRegion());
  EXPECT_EQ(onMovingGrid->GetSpacing(), m_Moving->GetSpacing());
}

namespace
{
struct OutputTypeCase
{
  const char *         name;
  const char *         type;            ///< the value of --output-type
  itk::IOComponentEnum movingComponent; ///< how the moving image is stored
  itk::IOComponentEnum written;         ///< the component type of the written image
  double               lowest;          ///< the range of the written type
  double               highest;
};

void
PrintTo(const OutputTypeCase & c, std::ostream * os)
{
  *os << c.name;
}

using Component = itk::IOComponentEnum;

// clang-format off
const OutputTypeCase outputTypeCases[] = {
  { "UnsignedChar",  "uchar",  Component::FLOAT, Component::UCHAR,  0.0,      255.0 },
  { "Short",         "short",  Component::FLOAT, Component::SHORT,  -32768.0, 32767.0 },
  { "UnsignedShort", "ushort", Component::FLOAT, Component::USHORT, 0.0,      65535.0 },
  { "Int",           "int",    Component::FLOAT, Component::INT,    -2147483648.0, 2147483647.0 },
  { "Double",        "double", Component::FLOAT, Component::DOUBLE, -1e300,   1e300 },
  { "Float",         "float",  Component::FLOAT, Component::FLOAT,  -1e30,    1e30 },
  { "InputShort",    "input",  Component::SHORT, Component::SHORT,  -32768.0, 32767.0 },
  { "InputUShort",   "input",  Component::USHORT, Component::USHORT, 0.0,     65535.0 },
};
// clang-format on

class regtoolOutputType
  : public regtoolInterop
  , public ::testing::WithParamInterface<OutputTypeCase>
{
};
} // namespace

TEST_P(regtoolOutputType, ValuesAreTheFloatOnesRoundedAndClamped)
{
  const OutputTypeCase & c = GetParam();
  // The moving image stored in the row's type; ushort receives it shifted into its range.
  if (c.movingComponent == Component::SHORT)
  {
    WriteConverted<short>(m_Moving, m_Directory.File("moving-typed.mha"));
  }
  else if (c.movingComponent == Component::USHORT)
  {
    WriteConverted<unsigned short>(m_Moving, m_Directory.File("moving-typed.mha"), 1.0, 20.0);
  }
  if (c.movingComponent != Component::FLOAT)
  {
    ASSERT_EQ(ComponentTypeOf(m_Directory.File("moving-typed.mha")), c.movingComponent);
  }
  const std::string moving = c.movingComponent == Component::FLOAT ? "moving.mha" : "moving-typed.mha";
  const auto        run = [&](const std::vector<std::string> & extra)
  {
    std::vector<std::string> arguments{ "-f", "fixed.mha", "-m", moving };
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ExpectSucceeded(RunRegtool(arguments, m_Directory.Path()), "regtool");
  };
  ASSERT_NO_FATAL_FAILURE(run({ "-o", "float.nii" }));
  ASSERT_NO_FATAL_FAILURE(run({ "-o", "typed.nii", std::string("--output-type=") + c.type }));

  ASSERT_EQ(ComponentTypeOf(m_Directory.File("float.nii")), Component::FLOAT) << "the default stays float";
  ASSERT_EQ(ComponentTypeOf(m_Directory.File("typed.nii")), c.written);
  const auto   reference = ReadImage(m_Directory.File("float.nii"));
  const auto   typed = ReadImage<itk::Image<double, 3>>(m_Directory.File("typed.nii"));
  const bool   isInteger = c.written != Component::FLOAT && c.written != Component::DOUBLE;
  unsigned int clamped = 0;
  unsigned int mismatches = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(reference, reference->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    const double value = it.Get();
    double       expected = value;
    if (isInteger)
    {
      expected = std::min(std::max(std::round(value), c.lowest), c.highest);
      clamped += expected != std::round(value) ? 1 : 0;
    }
    if (typed->GetPixel(it.GetIndex()) != expected && mismatches++ < 3)
    {
      ADD_FAILURE() << "voxel " << it.GetIndex() << ": " << typed->GetPixel(it.GetIndex()) << ", expected " << expected
                    << " from " << value;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  if (c.written == Component::UCHAR && c.movingComponent == Component::FLOAT)
  {
    EXPECT_GT(clamped, 100u) << "the fixture's range -20 to 300 is clamped to 0 to 255";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolOutputType, ::testing::ValuesIn(outputTypeCases),
                         [](const auto & info) { return std::string(info.param.name); });

TEST_F(regtoolInterop, PlastimatchReadsAndWarpsWithTheAffineFile)
{
  REGTOOL_SKIP_WITHOUT("plastimatch", "plastimatch");
  Register({ "--output-grid=fixed", "--output-affine=affine.tfm", "-o", "registered.mha" });

  // xf-convert samples the transform as a displacement field on the fixed grid: T(x) - x, as ITK maps x.
  const ProcessResult convert = RunPeer("plastimatch", { "xf-convert", "--input", "affine.tfm", "--output", "vf.mha",
                                                         "--output-type", "vf", "--fixed", "fixed.mha" });
  ExpectSucceeded(convert, "plastimatch xf-convert");
  const auto transforms = ReadStockTransforms(m_Directory.File("affine.tfm"));
  ASSERT_EQ(transforms.size(), 1u);
  const auto field = ReadImage<FieldType>(m_Directory.File("vf.mha"));
  ASSERT_EQ(field->GetLargestPossibleRegion(), m_Fixed->GetLargestPossibleRegion());
  double largest = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(m_Fixed, m_Fixed->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    m_Fixed->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    const auto expected = transforms.front()->TransformPoint(point) - point;
    const auto found = field->GetPixel(it.GetIndex());
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      largest = std::max(largest, std::abs(expected[axis] - found[axis]));
    }
  }
  EXPECT_LT(largest, 1e-3) << "mm, between plastimatch's field and ITK's mapping";

  const ProcessResult warp =
    RunPeer("plastimatch", { "warp", "--input", "moving.mha", "--xf", "affine.tfm", "--fixed", "fixed.mha",
                             "--output-img", "warped.mha", "--output-type", "float", "--interpolation", "linear" });
  ExpectSucceeded(warp, "plastimatch warp");
  const double agreement =
    ForegroundCorrelation(ReadImage(m_Directory.File("registered.mha")), ReadImage(m_Directory.File("warped.mha")));
  RecordProperty("plastimatch_ncc", std::to_string(agreement));
  EXPECT_GT(agreement, 0.999);
}

TEST_F(regtoolInterop, TransformixReproducesTheRegisteredImage)
{
  REGTOOL_SKIP_WITHOUT("transformix", "elastix");
  Register({ "--output-grid=fixed", "--output-elastix=elastix.txt", "-o", "registered.mha" });
  ASSERT_EQ(mkdir(m_Directory.File("transformix").c_str(), 0700), 0);

  const ProcessResult resample =
    RunPeer("transformix", { "-in", "moving.mha", "-tp", "elastix.txt", "-out", "transformix" });
  ExpectSucceeded(resample, "transformix");
  const auto result = ReadImage(m_Directory.File("transformix/result.mha"));
  const auto registered = ReadImage(m_Directory.File("registered.mha"));
  ASSERT_EQ(result->GetLargestPossibleRegion(), registered->GetLargestPossibleRegion());
  EXPECT_EQ(result->GetSpacing(), registered->GetSpacing());
  const double agreement = ForegroundCorrelation(registered, result);
  RecordProperty("transformix_ncc", std::to_string(agreement));
  EXPECT_GT(agreement, 0.999);
}
