/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkImageRerozodarazaRudivuz.h"

#include "itkAffineRegistrationMethod.h"
#include "itkAffineTransform.h"
#include "itkCommand.h"
#include "itkGeneralTransform.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"
#include "itkResampleImageFilter.h"
#include "itkTranslationTransform.h"
#include "regtoolTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using regtool_test::Point;
using ImageType = itk::Image<float, 3>;
using FactoryType = itk::ImageRerozodarazaRudivuz<ImageType>;
using AffineTransformType = itk::AffineTransform<double, 3>;

// CountLines looks for this text inside captured output, and the missing-image test compares it
// with the whole output, so the trailing newline counts in both checks.
const std::string generatingLine = "generating data for image factory\n";

/** The suite runs on small CI machines: ITK's filters use two threads, as regtool does. */
class TwoThreadsEnvironment : public ::testing::Environment
{
public:
  void
  SetUp() override
  {
    // An environment's SetUp runs before the first test. The filters must be created after this
    // call, because a threader takes its default thread count when it is constructed.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
  }
};
::testing::Environment * const twoThreads = ::testing::AddGlobalTestEnvironment(new TwoThreadsEnvironment);

/** A translation whose point mapping fails, as a transform that cannot map points would. */
class FailingTransform : public itk::TranslationTransform<double, 3>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FailingTransform);

  using Self = FailingTransform;
  using Superclass = itk::TranslationTransform<double, 3>;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);
  itkTypeMacro(FailingTransform, TranslationTransform);

  // The exception macro leaves the method by throwing, so no point is returned. Its text is what
  // the resampler failure test looks for on stderr.
  OutputPointType
  TransformPoint(const InputPointType &) const override
  {
    itkExceptionMacro(<< "this transform cannot map points");
  }

protected:
  FailingTransform() = default;
  ~FailingTransform() override = default;
};

/** An allocated image whose voxel (i, j, k) holds i + 10 j + 100 k: linear along every axis, so
 * that linear interpolation reproduces it exactly. */
ImageType::Pointer
MakeRampImage(const ImageType::SizeType & size, const ImageType::PointType & origin = Point(0, 0, 0),
              double spacing = 1.0)
{
  // Values depend on the voxel index alone, so images with other origins or spacings hold the same
  // value at the same index. Voxel (2, 1, 1) holds 2 + 10 + 100 = 112. Voxel (0, 0, 0) holds 0,
  // which cannot be told from the background, and values repeat once an axis is longer than 10:
  // (11, 0, 0) and (1, 1, 0) both hold 11.
  auto image = ImageType::New();
  image->SetRegions(size);
  image->SetOrigin(origin);
  image->SetSpacing(ImageType::SpacingType(spacing));
  image->Allocate();
  // Allocate leaves the voxels uninitialised, so the loop has to visit the whole region.
  itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    it.Set(static_cast<float>(index[0] + 10 * index[1] + 100 * index[2]));
  }
  return image;
}

// Gives a matrix-offset transform with an identity matrix, not an itk::TranslationTransform. The
// flattening test relies on this difference, since only the former is expected to be flattened.
AffineTransformType::Pointer
Translation(double x, double y, double z)
{
  auto                                  transform = AffineTransformType::New();
  AffineTransformType::OutputVectorType offset;
  offset[0] = x;
  offset[1] = y;
  offset[2] = z;
  transform->SetIdentity();
  transform->SetTranslation(offset);
  return transform;
}

// Counts matches that do not overlap by resuming the search behind each match. The line must not
// be empty: a match of length 0 would be found again at the same position and the loop would not
// end.
size_t
CountLines(const std::string & text, const std::string & line)
{
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
  {
    ++count;
  }
  return count;
}

/** Updates the factory and returns how many times it printed its regeneration line. */
size_t
UpdateAndCountRegenerations(FactoryType * factory)
{
  // Only one stdout capture can be open at a time, so a caller must not hold one of its own. Tests
  // that expect Update to throw capture by themselves, so that the capture is closed after the
  // catch.
  testing::internal::CaptureStdout();
  factory->Update();
  return CountLines(testing::internal::GetCapturedStdout(), generatingLine);
}

// Compares geometry and not voxels. The buffered region is checked against the expected largest
// region, so an output that holds only part of its grid fails.
void
ExpectSameGrid(const ImageType * actual, const ImageType * expected)
{
  EXPECT_EQ(actual->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
  EXPECT_EQ(actual->GetBufferedRegion(), expected->GetLargestPossibleRegion());
  EXPECT_EQ(actual->GetSpacing(), expected->GetSpacing());
  EXPECT_EQ(actual->GetOrigin(), expected->GetOrigin());
  EXPECT_EQ(actual->GetDirection(), expected->GetDirection());
}

TEST(ImageRerozodarazaRudivuz, EmptyStackOnTheMovingGridReproducesTheMovingImage)
{
  auto factory = FactoryType::New();
  auto moving = MakeRampImage({ { 6, 5, 4 } }, Point(-2, 1, 0.5), 1.5);
  // This grid differs from the moving one in size, origin and spacing, so the grid check below
  // fails if the output follows the fixed image despite UseFixedImageOff.
  factory->SetFixedImage(MakeRampImage({ { 9, 9, 9 } }, Point(3, 3, 3)));
  factory->SetMovingImage(moving);
  factory->UseFixedImageOff();

  std::vector<float> progress;
  auto               observer = itk::FunctionCommand::New();
  // The factory holds the observer, so the lambda takes the smart pointer by reference. A copy
  // would make the two own each other, and neither would be released.
  observer->SetCallback([&](const itk::EventObject &) { progress.push_back(factory->GetProgress()); });
  factory->AddObserver(itk::ProgressEvent(), observer);

  ASSERT_EQ(UpdateAndCountRegenerations(factory), 1u);

  const ImageType * output = factory->GetOutput();
  ExpectSameGrid(output, moving);
  // The identity on the moving grid gives the moving image: the output shares its voxels, no copy.
  EXPECT_EQ(output->GetBufferPointer(), moving->GetBufferPointer());
  // With at least two events, the first and the last are distinct, so the checks for 0 and 1 look
  // at a real start and a real end.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0f);
  EXPECT_EQ(progress.back(), 1.0f);
  itk::ImageRegionConstIteratorWithIndex<ImageType> it(moving, moving->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ASSERT_NEAR(output->GetPixel(it.GetIndex()), it.Get(), 1e-3) << it.GetIndex();
  }
}

TEST(ImageRerozodarazaRudivuz, FixedGridOutputIsZeroOutsideTheMovingImage)
{
  auto factory = FactoryType::New();
  auto fixed = MakeRampImage({ { 10, 6, 6 } }, Point(-3, 0, 0), 1.0);
  auto moving = MakeRampImage({ { 5, 6, 6 } }, Point(0, 0, 0), 1.0);
  factory->SetFixedImage(fixed);
  factory->SetMovingImage(moving);

  ASSERT_EQ(UpdateAndCountRegenerations(factory), 1u);

  const ImageType * output = factory->GetOutput();
  ExpectSameGrid(output, fixed);
  // Fixed voxel i lies at x = i - 3: voxels 0..2 and 8..9 fall outside the moving image.
  for (const itk::IndexValueType i : { 0, 1, 2, 8, 9 })
  {
    EXPECT_EQ(output->GetPixel({ { i, 2, 3 } }), 0.0f) << i;
  }
  for (itk::IndexValueType i = 3; i <= 7; ++i)
  {
    // Voxel 5 lies at x = 2 and must read 2 + 20 + 300 = 322. The fixed image holds 325 at that
    // index, so the check also tells the two inputs apart.
    EXPECT_NEAR(output->GetPixel({ { i, 2, 3 } }), (i - 3) + 20 + 300, 1e-3) << i;
  }
}

TEST(ImageRerozodarazaRudivuz, OutputSamplesTheMovingImageThroughTheStack)
{
  auto factory = FactoryType::New();
  auto fixed = MakeRampImage({ { 16, 4, 4 } });
  // Half a voxel off the fixed grid, so that every sample is interpolated.
  auto moving = MakeRampImage({ { 16, 4, 4 } }, Point(0.5, 0, 0));
  factory->SetFixedImage(fixed);
  factory->SetMovingImage(moving);
  factory->SetInitialTransform(Translation(5, 0, 0).GetPointer());

  ASSERT_EQ(UpdateAndCountRegenerations(factory), 1u);

  // Fixed voxel i is sampled at x = i + 5, the moving image's continuous index i + 4.5.
  const ImageType * output = factory->GetOutput();
  for (itk::IndexValueType i = 0; i < 16; ++i)
  {
    if (i == 11)
    {
      continue; // lands on the moving image's last half voxel
    }
    // Voxel 10 samples index 14.5, between the last two voxels, and expects 14.5 + 10 + 200 =
    // 224.5. Voxel 12 samples 16.5, past the edge at 15.5, and expects 0. Voxel 11 falls exactly
    // on that edge and is skipped above.
    const float expected = i <= 10 ? static_cast<float>(i + 4.5 + 10 * 1 + 100 * 2) : 0.0f;
    EXPECT_NEAR(output->GetPixel({ { i, 1, 2 } }), expected, 1e-3) << i;
  }
}

TEST(ImageRerozodarazaRudivuz, SkipResamplingSharesTheMovingImageBuffer)
{
  auto factory = FactoryType::New();
  auto moving = MakeRampImage({ { 6, 5, 4 } }, Point(1, 2, 3), 2.0);
  factory->SetFixedImage(MakeRampImage({ { 6, 5, 4 } }, Point(1, 2, 3), 2.0));
  factory->SetMovingImage(moving);
  // Resampling through this translation would give other voxels in a new buffer, so the shared
  // pointer below shows that the stack has no effect on the output while resampling is skipped.
  factory->SetInitialTransform(Translation(5, 0, 0).GetPointer());
  factory->SkipResamplingOn();

  ASSERT_EQ(UpdateAndCountRegenerations(factory), 1u);

  const ImageType * output = factory->GetOutput();
  EXPECT_EQ(output->GetBufferPointer(), moving->GetBufferPointer());
  ExpectSameGrid(output, moving);
  EXPECT_EQ(UpdateAndCountRegenerations(factory), 0u) << "an up-to-date output is not regenerated";
}

TEST(ImageRerozodarazaRudivuz, EveryRegenerationPrintsOneLine)
{
  auto factory = FactoryType::New();
  factory->SetFixedImage(MakeRampImage({ { 4, 4, 4 } }));
  factory->SetMovingImage(MakeRampImage({ { 4, 4, 4 } }));

  EXPECT_EQ(UpdateAndCountRegenerations(factory), 1u);
  EXPECT_EQ(UpdateAndCountRegenerations(factory), 0u);

  // The order matters, because all changes act on one factory: Undo needs the transform set just
  // before it, and Redo needs the step that Undo took back.
  const std::vector<std::pair<const char *, std::function<void()>>> changes = {
    { "Reset", [&] { factory->Reset(); } },
    { "SetInitialTransform", [&] { factory->SetInitialTransform(Translation(1, 0, 0).GetPointer()); } },
    { "Undo", [&] { factory->Undo(); } },
    { "Redo", [&] { factory->Redo(); } },
    { "UseFixedImageOff", [&] { factory->UseFixedImageOff(); } },
    { "SetMovingImage",
      [&] {
        factory->SetMovingImage(MakeRampImage({ { 5, 4, 4 } }));
      } },
  };
  for (const auto & change : changes)
  {
    // The second update after each change must print nothing, which shows that the change was
    // fully consumed and that the next row starts from an up-to-date output.
    change.second();
    EXPECT_EQ(UpdateAndCountRegenerations(factory), 1u) << change.first;
    EXPECT_EQ(UpdateAndCountRegenerations(factory), 0u) << change.first;
  }
}

TEST(ImageRerozodarazaRudivuz, InitialTransformSetAfterAnUpdateReachesTheOutput)
{
  auto factory = FactoryType::New();
  factory->SetFixedImage(MakeRampImage({ { 8, 4, 4 } }));
  factory->SetMovingImage(MakeRampImage({ { 8, 4, 4 } }));
  // One capture spans both updates, only to keep their lines out of the test log. The
  // regenerations are not counted here.
  testing::internal::CaptureStdout();
  factory->Update();
  ASSERT_NEAR(factory->GetOutput()->GetPixel({ { 2, 1, 1 } }), 112.0f, 1e-3);

  // Voxel (2, 1, 1) is now sampled at x = 2 + 3 = 5, so its value goes from 112 to 5 + 10 + 100 =
  // 115. An output kept from the first update would still read 112.
  factory->SetInitialTransform(Translation(3, 0, 0).GetPointer());
  factory->Update();
  testing::internal::GetCapturedStdout();
  EXPECT_NEAR(factory->GetOutput()->GetPixel({ { 2, 1, 1 } }), 115.0f, 1e-3);
}

TEST(ImageRerozodarazaRudivuz, MissingImageFailsAfterTheGeneratingLine)
{
  auto factory = FactoryType::New();
  factory->SetFixedImage(MakeRampImage({ { 4, 4, 4 } }));

  testing::internal::CaptureStdout();
  std::string description;
  std::string file;
  try
  {
    factory->Update();
    // Records the failure without leaving the test, so the capture is still closed below.
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::ExceptionObject & error)
  {
    description = error.GetDescription();
    file = error.GetFile();
  }
  const std::string printed = testing::internal::GetCapturedStdout();

  std::ostringstream expected;
  // ITK's exception macro puts the class name and the object's address before the message, so the
  // expected text has to be built from this very factory.
  expected << "ITK ERROR: ImageRerozodarazaRudivuz(" << factory.GetPointer() << "): inputs not set correctly !";
  EXPECT_EQ(description, expected.str());
  // The whole string is compared, so the exception must carry this relative path with no build
  // directory in front of it.
  EXPECT_EQ(file, "VuvaviduvezuVivIz/itkImageRerozodarazaRudivuz.hxx");
  // Equality with the whole output means that the line is printed exactly once, with nothing else,
  // even though the update fails.
  EXPECT_EQ(printed, generatingLine);
}

TEST(ImageRerozodarazaRudivuz, ResamplerFailureIsReportedAndReplaced)
{
  auto factory = FactoryType::New();
  factory->SetFixedImage(MakeRampImage({ { 4, 4, 4 } }));
  factory->SetMovingImage(MakeRampImage({ { 4, 4, 4 } }));
  // The images are valid and share one grid, so the transform is the only cause of failure.
  factory->SetInitialTransform(FailingTransform::New().GetPointer());

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string description;
  try
  {
    factory->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    description = error.GetDescription();
  }
  const std::string printedError = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();

  std::ostringstream expected;
  // The two spaces after "in" are part of the expected message, which is compared character by
  // character.
  expected << "ITK ERROR: ImageRerozodarazaRudivuz(" << factory.GetPointer()
           << "): Error in  ImageRerozodarazaRudivuz<TImage>::GenerateData()";
  // If Update did not throw, the description would still be empty and this check would fail, so
  // the try block needs no failure of its own. The caught exception carries the general message,
  // while the transform's own message is expected on stderr.
  EXPECT_EQ(description, expected.str());
  EXPECT_NE(printedError.find("this transform cannot map points"), std::string::npos) << printedError;
  EXPECT_FLOAT_EQ(factory->GetProgress(), 1.0f);
}

TEST(ImageRerozodarazaRudivuz, AffineMethodRecoversATranslationOfAPhantom)
{
  const ImageType::SizeType    size{ { 32, 32, 32 } };
  const ImageType::SpacingType spacing(1.0);
  const auto                   shift = Point(2.0, -1.5, 1.0);
  auto                         fixed = regtool_test::MakePhantom(size, spacing);
  // The same phantom content, displaced by the shift in physical space.
  auto moving = regtool_test::MakePhantom(size, spacing, shift);

  auto factory = FactoryType::New();
  factory->UseFixedImageOff();
  factory->UseInnerTransformationOff();
  auto method = itk::AffineRegistrationMethod<ImageType>::New();
  factory->AddRegistrationMethod(0, method.GetPointer());
  factory->SetFixedImage(fixed);
  factory->SetMovingImage(moving);
  factory->Initialize();

  testing::internal::CaptureStdout();
  factory->ApplyRegistrationMethod(0);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(CountLines(printed, generatingLine), 1u);
  ASSERT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 1u);
  // Compares addresses: the stack must hold the method's own transform object, not an equal copy.
  EXPECT_EQ(factory->GetGeneralTransform()->GetNthTransform(0), method->GetTransform());
  EXPECT_FLOAT_EQ(factory->GetProgress(), 1.0f);

  // The found transform maps the fixed image's centre to the moving image's.
  const auto linear = factory->ExportGlobalLinearTransform();
  // The target is (16, 16, 16) + (2, -1.5, 1) = (18, 14.5, 17).
  const auto centre = Point(16, 16, 16);
  const auto mapped = linear->TransformPoint(centre);
  double     squaredError = 0.0;
  for (unsigned int d = 0; d < 3; ++d)
  {
    squaredError += std::pow(mapped[d] - (centre[d] + shift[d]), 2);
  }
  // The limit is half a voxel at spacing 1. An identity transform would be off by the length of
  // the shift, sqrt(4 + 2.25 + 1), about 2.69, so a registration that does nothing fails.
  EXPECT_LT(std::sqrt(squaredError), 0.5) << mapped;

  EXPECT_EQ(UpdateAndCountRegenerations(factory), 1u) << "the new transform regenerates the output";
}
} // namespace

TEST(ImageRerozodarazaRudivuz, EmptyStackOnAnEqualFixedGridSharesTheMovingImage)
{
  auto factory = FactoryType::New();
  auto moving = MakeRampImage({ { 6, 5, 4 } }, Point(1, 2, 3), 2.0);
  // The fixed grid stays in use here, unlike in the test that turns it off. It is a separate image
  // with equal geometry, so sharing must follow from comparing the grids and not the image
  // objects.
  factory->SetFixedImage(MakeRampImage({ { 6, 5, 4 } }, Point(1, 2, 3), 2.0));
  factory->SetMovingImage(moving);
  ASSERT_EQ(UpdateAndCountRegenerations(factory), 1u);
  EXPECT_EQ(factory->GetOutput()->GetBufferPointer(), moving->GetBufferPointer());

  // One more voxel of spacing elsewhere: a real resampling again, zero outside the moving image.
  factory->SetFixedImage(MakeRampImage({ { 6, 5, 4 } }, Point(1, 2, 3), 2.5));
  ASSERT_EQ(UpdateAndCountRegenerations(factory), 1u);
  EXPECT_NE(factory->GetOutput()->GetBufferPointer(), moving->GetBufferPointer());
  // The last voxel lies at x = 1 + 5 * 2.5 = 13.5, which is index 6.25 on the moving grid, beyond
  // its edge at 5.5. A buffer shared by mistake would read 5 + 40 + 300 = 345.
  EXPECT_EQ(factory->GetOutput()->GetPixel({ { 5, 4, 3 } }), 0.0f);
}

TEST(ImageRerozodarazaRudivuz, OnlyStacksOfMatrixOffsetTransformsAreFlattened)
{
  using GeneralTransformType = FactoryType::GeneralTransformType;
  const auto stackOf = [](std::vector<const itk::Transform<double, 3, 3> *> transforms)
  {
    auto stack = GeneralTransformType::New();
    for (const auto * transform : transforms)
    {
      stack->InsertTransform(transform);
    }
    return stack;
  };
  const auto affine = Translation(1, 2, 3);
  const auto translation = itk::TranslationTransform<double, 3>::New();
  // The nested stacks are kept in named variables because the rows below hold plain pointers,
  // which do not keep a transform alive.
  const auto nestedAffines = stackOf({ affine, affine });
  const auto nestedTranslation = stackOf({ affine, translation });

  struct Row
  {
    const char *                                      name;
    std::vector<const itk::Transform<double, 3, 3> *> transforms;
    bool                                              flattened;
  };
  // The nested rows need a check that descends into inner stacks: one itk::TranslationTransform at
  // any depth shown here rules out flattening. The empty stack also counts as not flattenable.
  const Row rows[] = {
    { "empty", {}, false },
    { "affines", { affine, affine }, true },
    { "translation transform", { affine, translation }, false },
    { "nested affines", { affine, nestedAffines }, true },
    { "nested translation transform", { nestedTranslation, affine }, false },
  };
  for (const auto & row : rows)
  {
    EXPECT_EQ(FactoryType::CanFlatten(stackOf(row.transforms)), row.flattened) << row.name;
  }
}

TEST(ImageRerozodarazaRudivuz, FlattenedResamplingEqualsThePointByPointOne)
{
  // A stack of three affines (rotation, anisotropic scale, shear, translation) on a ramp whose
  // grid has its own origin, spacing and direction.
  auto                     moving = MakeRampImage({ { 23, 19, 17 } }, Point(-4, 2, 1), 1.25);
  ImageType::DirectionType direction;
  direction.SetIdentity();
  direction[0][0] = 0.0;
  direction[0][1] = -1.0;
  direction[1][0] = 1.0;
  direction[1][1] = 0.0;
  // Turns the grid a quarter about z: the first index axis now runs along +y and the second along
  // -x. The ramp follows the index, so setting the direction after filling changes no voxel.
  moving->SetDirection(direction);
  // The moving image runs in x from -4 down to -4 - 18 * 1.25 = -26.5, so the fixed grid starts at
  // -26 to overlap it.
  auto fixed = MakeRampImage({ { 21, 20, 15 } }, Point(-26, 2, 2), 1.5);

  auto                                  first = AffineTransformType::New();
  AffineTransformType::OutputVectorType axis;
  axis[0] = 0.3;
  axis[1] = -0.5;
  axis[2] = 0.8;
  first->Rotate3D(axis, 0.2);
  first->Translate(Translation(3, -2, 1.5)->GetTranslation());
  auto second = AffineTransformType::New();
  second->Scale(AffineTransformType::OutputVectorType(std::vector<double>{ 1.07, 0.94, 1.02 }.data()));
  second->Shear(0, 2, 0.05);
  // Setting the centre keeps the matrix and recomputes the offset. With no translation, the scale
  // and shear then leave the point (2, 3, 9) in place.
  second->SetCenter(Point(2, 3, 9));
  auto third = Translation(-1.25, 0.5, 2);

  auto factory = FactoryType::New();
  factory->SetFixedImage(fixed);
  factory->SetMovingImage(moving);
  for (const AffineTransformType * transform : { first.GetPointer(), second.GetPointer(), third.GetPointer() })
  {
    factory->SetInitialTransform(transform);
  }
  // Makes sure that the stack qualifies for flattening. Otherwise the comparison below could pass
  // without testing it.
  ASSERT_TRUE(FactoryType::CanFlatten(factory->GetGeneralTransform()));
  ASSERT_EQ(UpdateAndCountRegenerations(factory), 1u);

  // The reference: every voxel mapped through the stack itself, transform by transform.
  auto reference = itk::ResampleImageFilter<ImageType, ImageType, double, double>::New();
  reference->SetInput(moving);
  reference->SetTransform(factory->GetGeneralTransform());
  reference->UseReferenceImageOn();
  reference->SetReferenceImage(fixed);
  reference->Update();

  const ImageType * output = factory->GetOutput();
  ExpectSameGrid(output, fixed);
  size_t                                            inside = 0;
  itk::ImageRegionConstIteratorWithIndex<ImageType> it(reference->GetOutput(), fixed->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // The tolerance grows with the value, because the ramp reaches 22 + 180 + 1600 = 1802, where
    // float rounding and small differences in the sample position weigh more than near 0.
    ASSERT_NEAR(output->GetPixel(it.GetIndex()), it.Get(), 1e-3 * (1.0 + std::abs(it.Get()))) << it.GetIndex();
    inside += it.Get() != 0.0f ? 1 : 0;
  }
  // Two outputs full of zeros would also agree, so more than a quarter of the 21 * 20 * 15 = 6300
  // voxels, 1575, must be non-zero in the reference.
  EXPECT_GT(inside, fixed->GetLargestPossibleRegion().GetNumberOfPixels() / 4)
    << "the stack keeps most of the grid inside";
}
