/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkRerozodarazaRudivuz.h"

#include "itkAffineTransform.h"
#include "itkCommandIterationUpdate.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRerozodarazaRudivuz.h"
#include "itkMultiThreaderBase.h"
#include "itkTransformFileReader.h"
#include "itkTranslationTransform.h"
#include "qarxDisplacementFieldTransform.h"
#include "regtoolTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using regtool_test::CatchItkError;
using regtool_test::ErrorText;
using regtool_test::Point;
using BaseFactoryType = itk::RerozodarazaRudivuz<ImageType>;
using FactoryType = itk::ImageRerozodarazaRudivuz<ImageType>;
using MethodType = itk::RegistrationMethod<ImageType>;
using AffineTransformType = itk::AffineTransform<double, 3>;
using LinearTransformType = BaseFactoryType::LinearTransformType;
using DirectionType = ImageType::DirectionType;

// The path recorded in exceptions thrown from the factory's header. ExpectFactoryError() compares
// it by default, so the tests that use it depend on how the build spells this path.
const char * const factorySource = "VuvaviduvezuVivIz/itkRerozodarazaRudivuz.hxx";

/** The suite runs on small CI machines: ITK's filters use two threads, as regtool does. */
class TwoThreadsEnvironment : public ::testing::Environment
{
public:
  // GoogleTest calls this once before the first test. The object is handed over during static
  // initialisation and belongs to GoogleTest from then on, so nothing here deletes it.
  void
  SetUp() override
  {
    // ITK reads this default when a threader is created, so it has to be in place before a test
    // builds its first filter.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
  }
};
::testing::Environment * const twoThreads = ::testing::AddGlobalTestEnvironment(new TwoThreadsEnvironment);

/** A registration method that registers nothing: each run stores a translation (as an affine
 * transform), reports progress 0.25 and 0.5, and records what it was given. */
class FakeMethod : public MethodType
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FakeMethod);

  using Self = FakeMethod;
  using Superclass = MethodType;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  // Gives New() and CreateAnother(). The constructor is protected, so objects are made through
  // New() and held by smart pointers.
  itkNewMacro(Self);
  itkTypeMacro(FakeMethod, RegistrationMethod);

  // Sets what the next run will store. A transform already made by an earlier run keeps its
  // values.
  void
  SetTranslation(double x, double y, double z)
  {
    m_Translation[0] = x;
    m_Translation[1] = y;
    m_Translation[2] = z;
    // Marks the method as newer than its earlier results, as ITK setters do, so that a following
    // Update() takes up the new translation.
    this->Modified();
  }

  // Passes the name on to the base class, so that the lookup by name has methods to tell apart. A
  // method that is not renamed keeps the base name "MethodSuperClass".
  void
  Rename(const char * name)
  {
    this->SetMethodName(name);
  }

  /** Store the same transform object on every run instead of a new one. */
  void
  ReuseTransformOn()
  {
    m_ReuseTransform = true;
  }

  /** Append the tag to the log on every SetFixedImage(). */
  void
  LogFixedImageCalls(std::vector<unsigned int> * log, unsigned int tag)
  {
    // The log is borrowed and must stay alive as long as images may be set on this method. Several
    // methods can share one log; the tags then show in which order they were called.
    m_Log = log;
    m_Tag = tag;
  }

  // The factory calls this through the base class pointer, so the override sees what the factory
  // hands on.
  void
  SetFixedImage(ImageType * image) override
  {
    // A null log means that logging is off. The entry is made before forwarding, so a call with an
    // image that is already set is counted as well, although the base class then changes nothing.
    if (m_Log != nullptr)
    {
      m_Log->push_back(m_Tag);
    }
    Superclass::SetFixedImage(image);
  }

  // Counts the calls of GenerateData(). This lets a test tell a method that ran again from one
  // whose old result was used, or from one that was never reached.
  unsigned int
  GetNumberOfRuns() const
  {
    return m_Runs;
  }

  /** The moving image's value at index (4, 4, 4) as the last run saw it. */
  float
  GetMovingValueSeen() const
  {
    // Still -1 if there was no run or if the image did not contain the index. MakeImage() writes
    // no negative values, so -1 cannot be mistaken for a voxel.
    return m_MovingValueSeen;
  }

protected:
  FakeMethod() = default;
  ~FakeMethod() override = default;

  // Called through the pipeline's Update(). It reads the probe voxel, reports progress twice and
  // publishes a pure translation through SetTransform(), where the factory picks it up.
  void
  GenerateData() override
  {
    ++m_Runs;
    const ImageType *          moving = this->GetMovingImage();
    // In an image from MakeImage() this voxel holds 4 + 40 + 400 = 444.
    const ImageType::IndexType probe{ { 4, 4, 4 } };
    // Some images here have a side of only 4, with 3 as the last index; reading index 4 from them
    // would leave the buffer.
    if (moving->GetBufferedRegion().IsInside(probe))
    {
      m_MovingValueSeen = moving->GetPixel(probe);
    }
    this->UpdateProgress(0.25f);
    this->UpdateProgress(0.5f);
    // A new object for each run is the normal case, because the factory's history holds the
    // objects themselves: writing into the old one would change an entry that is already stacked.
    // With reuse on, the first run still has to create the object.
    if (!m_ReuseTransform || m_Result.IsNull())
    {
      m_Result = AffineTransformType::New();
    }
    // A reused object still holds the values of the run before, so it is set back to the identity
    // before the translation is written.
    m_Result->SetIdentity();
    m_Result->SetTranslation(m_Translation);
    this->SetTransform(m_Result);
  }

private:
  AffineTransformType::OutputVectorType m_Translation{ 0.0 };
  // Keeps the last result alive between runs, which the reuse of the object depends on.
  AffineTransformType::Pointer          m_Result;
  bool                                  m_ReuseTransform{ false };
  std::vector<unsigned int> *           m_Log{ nullptr };
  unsigned int                          m_Tag{ 0 };
  unsigned int                          m_Runs{ 0 };
  float                                 m_MovingValueSeen{ -1.0f };
};

DirectionType
Identity()
{
  DirectionType direction;
  direction.SetIdentity();
  return direction;
}

/** The rotation by 90 degrees about z: rows (0, -1, 0), (1, 0, 0), (0, 0, 1). */
DirectionType
RotationZ90()
{
  DirectionType direction;
  direction.Fill(0.0);
  // The columns are the directions of the index axes. The first column is now (0, 1, 0), so
  // stepping along i moves along +y, and stepping along j moves along -x. The Fill() above has to
  // come first, since just three elements are written.
  direction[0][1] = -1.0;
  direction[1][0] = 1.0;
  direction[2][2] = 1.0;
  return direction;
}

/** An allocated image whose voxel (i, j, k) holds i + 10 j + 100 k. */
ImageType::Pointer
MakeImage(unsigned int side = 8, const ImageType::PointType & origin = ImageType::PointType(0.0), double spacing = 1.0,
          const DirectionType & direction = Identity())
{
  // By default an 8^3 image at the origin with unit spacing and identity direction. Two default
  // images therefore share one frame, and no inner transform is needed between them.
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { side, side, side } });
  image->SetOrigin(origin);
  image->SetSpacing(ImageType::SpacingType(spacing));
  image->SetDirection(direction);
  // Allocate() leaves the memory uninitialised; the loop below writes each voxel.
  image->Allocate();
  itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    // For sides up to 10 the three digits of the value are the index, so voxel (3, 2, 1) holds
    // 123. With larger sides values repeat: (10, 0, 0) and (0, 1, 0) both hold 10.
    it.Set(static_cast<float>(index[0] + 10 * index[1] + 100 * index[2]));
  }
  return image;
}

// Compares the whole description, which is built for the given object, and not just a part of it.
// An error with the right words from another object, such as a method and not the factory,
// therefore fails too.
void
ExpectFactoryError(const itk::ExceptionObject & error, const itk::Object * factory, const std::string & text,
                   const char * file = factorySource)
{
  EXPECT_EQ(std::string(error.GetDescription()), ErrorText(factory, text));
  EXPECT_STREQ(error.GetFile(), file);
}

// Lists the applied transforms, the oldest first. The pointers are borrowed from the factory and
// meant for comparing identity: two transforms with equal values still count as different. The
// const_cast is there because GetGeneralTransform() is called on a non-const factory.
std::vector<const itk::TransformBase *>
Stack(const BaseFactoryType * factory)
{
  auto *                                  transform = const_cast<BaseFactoryType *>(factory)->GetGeneralTransform();
  std::vector<const itk::TransformBase *> stack;
  for (itk::SizeValueType i = 0; i < transform->GetNumberOfTransforms(); ++i)
  {
    stack.push_back(transform->GetNthTransform(i));
  }
  return stack;
}

// Lists the undone transforms in the order in which they were undone. The last entry is the next
// one that Redo() puts back: undoing b and then a gives (b, a), and Redo() returns a.
std::vector<const itk::TransformBase *>
RedoList(const BaseFactoryType * factory)
{
  auto *                                  transform = const_cast<BaseFactoryType *>(factory)->GetGeneralTransform();
  std::vector<const itk::TransformBase *> redo;
  for (itk::SizeValueType i = 0; i < transform->GetNumberOfRedoTransforms(); ++i)
  {
    redo.push_back(transform->GetNthRedoTransform(i));
  }
  return redo;
}

/** A factory with two equal-frame 8^3 images. */
FactoryType::Pointer
MakeFactoryWithImages()
{
  // Two separate images with the same frame, so that applying a method adds exactly its own
  // transform and no inner transform in front of it.
  auto factory = FactoryType::New();
  factory->SetFixedImage(MakeImage());
  factory->SetMovingImage(MakeImage());
  return factory;
}

// ---------------------------------------------------------------------------------------------
// Frames

struct ConsistencyCase
{
  const char *         name;
  ImageType::PointType movingOrigin;
  // Row and column select the one element of the identity direction that directionDelta is added
  // to; a delta of 0 leaves the direction as it is.
  unsigned int         directionRow;
  unsigned int         directionColumn;
  double               directionDelta;
  // Spacing and side vary in the last table row only, where the answer must still be true: they
  // take no part in the comparison.
  double               movingSpacing;
  unsigned int         movingSide;
  // The answer at a tolerance of 0.001. A difference equal to the tolerance still counts as
  // consistent.
  bool                 expected;
};

void
PrintTo(const ConsistencyCase & c, std::ostream * os)
{
  *os << c.name;
}

// Fixed frame: identity direction, origin 0. Rows and the fault each one exposes:
// AtTolerance a strict/non-strict mix-up, AboveTolerance a missing test, NegativeDifference a
// missing absolute value, OriginZ a loop that skips the last axis, DirectionLastElement a loop
// that skips the last row or column, SpacingAndSize spacing or size wrongly compared.
// clang-format off
const ConsistencyCase consistencyCases[] = {
  { "Identical",            Point(0, 0, 0),          0, 0, 0.0,    1.0, 8, true  },
  { "AtTolerance",          Point(0.001, 0, 0),      0, 0, 0.0,    1.0, 8, true  },
  { "AboveTolerance",       Point(0.0011, 0, 0),     0, 0, 0.0,    1.0, 8, false },
  { "NegativeDifference",   Point(0, -0.0011, 0),    0, 0, 0.0,    1.0, 8, false },
  { "OriginZ",              Point(0, 0, 0.5),        0, 0, 0.0,    1.0, 8, false },
  { "DirectionFirstElement",Point(0, 0, 0),          0, 0, -0.002, 1.0, 8, false },
  { "DirectionLastElement", Point(0, 0, 0),          2, 2, 0.002,  1.0, 8, false },
  { "DirectionOffDiagonal", Point(0, 0, 0),          1, 2, 0.0011, 1.0, 8, false },
  { "DirectionWithinTol",   Point(0, 0, 0),          1, 2, 0.0009, 1.0, 8, true  },
  { "SpacingAndSize",       Point(0, 0, 0),          0, 0, 0.0,    2.5, 5, true  },
};
// clang-format on

class RerozodarazaRudivuzConsistency : public ::testing::TestWithParam<ConsistencyCase>
{
};

// Compares one pair of images in both orders. The fixed origin is 0, so the difference in
// AtTolerance is exactly 0.001 and rounding cannot decide the case.
TEST_P(RerozodarazaRudivuzConsistency, ComparesOriginsAndDirectionsWithinTolerance)
{
  const ConsistencyCase & c = GetParam();
  auto                    fixed = MakeImage();
  DirectionType           direction = Identity();
  // Example: DirectionFirstElement turns element (0, 0) from 1 into 0.998, which is 0.002 away and
  // so outside the tolerance.
  direction[c.directionRow][c.directionColumn] += c.directionDelta;
  auto moving = MakeImage(c.movingSide, c.movingOrigin, c.movingSpacing, direction);

  EXPECT_EQ(BaseFactoryType::CheckImagesConsistency(fixed, moving, 0.001), c.expected);
  // The swapped call turns the sign of each difference around, so a comparison without an absolute
  // value fails in one of the two orders.
  EXPECT_EQ(BaseFactoryType::CheckImagesConsistency(moving, fixed, 0.001), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RerozodarazaRudivuzConsistency, ::testing::ValuesIn(consistencyCases),
                         [](const auto & info) { return std::string(info.param.name); });

// The tolerance of 1.0 is wide enough for two real images from MakeImage(), so the null pointer
// alone must cause the answer false, on either side.
TEST(RerozodarazaRudivuz, MissingImageIsNeverConsistent)
{
  auto image = MakeImage();
  EXPECT_FALSE(BaseFactoryType::CheckImagesConsistency(image, nullptr, 1.0));
  EXPECT_FALSE(BaseFactoryType::CheckImagesConsistency(nullptr, image, 1.0));
}

// Two image frames, a point, and where the inner transform between the frames has to send that
// point.
struct InnerTransformCase
{
  const char *         name;
  DirectionType        fixedDirection;
  ImageType::PointType fixedOrigin;
  DirectionType        movingDirection;
  ImageType::PointType movingOrigin;
  ImageType::PointType input;
  ImageType::PointType expected;
};

void
PrintTo(const InnerTransformCase & c, std::ostream * os)
{
  *os << c.name;
}

// The worked examples of the frame transform R(x) = (Df^T)^-1 (Dm^T x + om - of), plus
// identical frames. Translation catches a swapped difference of the origins, the two rotations
// a matrix that is not transposed or composed in the wrong order, FixedRotationAndOrigin a
// translation that is not carried through the inverse of the fixed frame.
const InnerTransformCase innerTransformCases[] = {
  { "Translation", Identity(), Point(1, 2, 3), Identity(), Point(4, 4, 4), Point(0, 0, 0), Point(3, 2, 1) },
  { "MovingRotation", Identity(), Point(0, 0, 0), RotationZ90(), Point(10, 0, 0), Point(1, 0, 0), Point(10, -1, 0) },
  { "FixedRotation", RotationZ90(), Point(0, 0, 0), Identity(), Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0) },
  { "FixedRotationAndOrigin", RotationZ90(), Point(1, 0, 0), Identity(), Point(0, 0, 0), Point(0, 0, 0),
    Point(0, -1, 0) },
  { "IdenticalFrames", RotationZ90(), Point(1, 2, 3), RotationZ90(), Point(1, 2, 3), Point(7, -5, 2), Point(7, -5, 2) },
};

class RerozodarazaRudivuzInnerTransform : public ::testing::TestWithParam<InnerTransformCase>
{
};

// Checks one worked example. For FixedRotationAndOrigin the input 0 gives 0 + 0 - (1, 0, 0) = (-1,
// 0, 0), and the fixed direction turns this into (0, -1, 0).
TEST_P(RerozodarazaRudivuzInnerTransform, MapsAsTheWorkedExample)
{
  const InnerTransformCase & c = GetParam();
  auto                       fixed = MakeImage(4, c.fixedOrigin, 1.0, c.fixedDirection);
  // The moving spacing is 2 against 1 in the fixed image. The expected points take no account of
  // it, so spacing must not enter the transform.
  auto                       moving = MakeImage(4, c.movingOrigin, 2.0, c.movingDirection);

  const LinearTransformType::Pointer inner = BaseFactoryType::GetTargetToSourceInnerTransform(fixed, moving);

  ASSERT_NE(inner, nullptr);
  // Nine matrix elements and three translation components.
  EXPECT_EQ(inner->GetNumberOfParameters(), 12u);
  const auto mapped = inner->TransformPoint(c.input);
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(mapped[d], c.expected[d], 1e-12) << "axis " << d;
    // With the centre at 0 the translation is the whole offset, so it can be read directly as the
    // difference between the frames.
    EXPECT_EQ(inner->GetCenter()[d], 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RerozodarazaRudivuzInnerTransform, ::testing::ValuesIn(innerTransformCases),
                         [](const auto & info) { return std::string(info.param.name); });

// With equal directions the two matrices cancel, and the difference of the origins must end up in
// the translation alone.
TEST(RerozodarazaRudivuz, InnerTransformOfTranslatedFramesHasIdentityMatrix)
{
  const auto inner =
    BaseFactoryType::GetTargetToSourceInnerTransform(MakeImage(4, Point(1, 2, 3)), MakeImage(4, Point(4, 4, 4)));
  const auto & matrix = inner->GetMatrix();
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      EXPECT_NEAR(matrix[r][c], r == c ? 1.0 : 0.0, 1e-12);
    }
  }
}

// Covers the six combinations of the flag with three origin shifts. The shift of 0.0005 lies
// inside the tolerance and 0.5 outside it, so exactly one combination, skipping with a shift of
// 0.5, must force the resampling.
TEST(RerozodarazaRudivuz, CheckForceResamplingOnlyWhenSkippingWithDisagreeingFrames)
{
  for (const bool skip : { false, true })
  {
    for (const double originShift : { 0.0, 0.0005, 0.5 })
    {
      // A new factory for each combination, so that no state from the one before can influence the
      // answer.
      auto factory = FactoryType::New();
      factory->SetFixedImage(MakeImage());
      factory->SetMovingImage(MakeImage(8, Point(0, originShift, 0)));
      factory->SetSkipResampling(skip);
      EXPECT_EQ(factory->CheckForceResampling(), skip && originShift > 0.001)
        << "skip " << skip << ", origin shift " << originShift;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Factory core

TEST(RerozodarazaRudivuz, NewFactoryHasTheDocumentedDefaults)
{
  // The state that the other tests start from: no images, no initial transform and an empty but
  // existing history. The output object is there before any update, so callers may take a pointer
  // to it early.
  auto factory = BaseFactoryType::New();
  EXPECT_STREQ(factory->GetNameOfClass(), "RerozodarazaRudivuz");
  EXPECT_EQ(factory->GetWarperGridSize(), 16u);
  EXPECT_TRUE(factory->GetUseFixedImage());
  EXPECT_FALSE(factory->GetSkipResampling());
  EXPECT_TRUE(factory->GetUseInnerTransformation());
  EXPECT_FALSE(factory->CheckInputs());
  EXPECT_EQ(factory->GetFixedImage(), nullptr);
  EXPECT_EQ(factory->GetMovingImage(), nullptr);
  EXPECT_EQ(factory->GetInitialTransform(), nullptr);
  EXPECT_EQ(factory->GetNumberOfOutputs(), 1u);
  EXPECT_NE(factory->GetOutput(), nullptr);
  ASSERT_NE(factory->GetGeneralTransform(), nullptr);
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 0u);

  auto another = factory->CreateAnother();
  EXPECT_STREQ(another->GetNameOfClass(), "RerozodarazaRudivuz");
  // CreateAnother() must give a second object of the same class and not another reference to this
  // one.
  EXPECT_NE(another.GetPointer(), static_cast<itk::LightObject *>(factory.GetPointer()));
  EXPECT_STREQ(FactoryType::New()->GetNameOfClass(), "ImageRerozodarazaRudivuz");
}

TEST(RerozodarazaRudivuz, SettersModifyOnlyOnChange)
{
  auto                                                                  factory = BaseFactoryType::New();
  // Each flag is driven through its On and Off methods. The lambdas hold the factory by reference,
  // so they must not be used after this test.
  const std::vector<std::pair<const char *, std::function<void(bool)>>> flags = {
    { "UseFixedImage", [&](bool on) { on ? factory->UseFixedImageOn() : factory->UseFixedImageOff(); } },
    { "SkipResampling", [&](bool on) { on ? factory->SkipResamplingOn() : factory->SkipResamplingOff(); } },
    { "UseInnerTransformation",
      [&](bool on) { on ? factory->UseInnerTransformationOn() : factory->UseInnerTransformationOff(); } },
  };
  // Same order as the flags above: the loop pairs the two lists by index, so a new flag needs an
  // entry at the same place in both.
  const std::vector<std::function<bool()>> getters = { [&] { return factory->GetUseFixedImage(); },
                                                       [&] { return factory->GetSkipResampling(); },
                                                       [&] { return factory->GetUseInnerTransformation(); } };
  for (size_t i = 0; i < flags.size(); ++i)
  {
    const bool initial = getters[i]();
    auto       before = factory->GetMTime();
    // The current value comes first, and the time must stay as it is. That is why the same start
    // time can be used for the second check, after the opposite value has been set.
    flags[i].second(initial);
    EXPECT_EQ(factory->GetMTime(), before) << flags[i].first;
    flags[i].second(!initial);
    EXPECT_GT(factory->GetMTime(), before) << flags[i].first;
    EXPECT_EQ(getters[i](), !initial) << flags[i].first;
  }

  auto before = factory->GetMTime();
  // 16 is the default, so this call changes nothing, whereas 8 does.
  factory->SetWarperGridSize(16);
  EXPECT_EQ(factory->GetMTime(), before);
  factory->SetWarperGridSize(8);
  EXPECT_GT(factory->GetMTime(), before);
  EXPECT_EQ(factory->GetWarperGridSize(), 8u);
}

// MakeOutput(0) hands out a new image and leaves the factory's current output in place. Other
// numbers are refused, and the failed call must not add an output.
TEST(RerozodarazaRudivuz, MakeOutputMakesOnlyOutputZero)
{
  auto factory = BaseFactoryType::New();
  auto fresh = factory->MakeOutput(0);
  ASSERT_NE(dynamic_cast<ImageType *>(fresh.GetPointer()), nullptr);
  EXPECT_NE(fresh.GetPointer(), static_cast<itk::DataObject *>(factory->GetOutput()));

  ExpectFactoryError(CatchItkError([&] { factory->MakeOutput(1); }), factory,
                     "MakeOutput request for an output number larger than the expected number of outputs");
  EXPECT_EQ(factory->GetNumberOfOutputs(), 1u);
}

TEST(RerozodarazaRudivuz, SettingTheSameImageAgainChangesNothing)
{
  auto                      factory = BaseFactoryType::New();
  std::vector<unsigned int> log;
  auto                      method = FakeMethod::New();
  method->LogFixedImageCalls(&log, 1);
  factory->AddRegistrationMethod(1, method.GetPointer());

  auto image = MakeImage();
  factory->SetFixedImage(image);
  // One image in both roles is allowed. It still fills two separate pipeline inputs, as the end of
  // the test checks.
  factory->SetMovingImage(image);
  // Just one entry: setting the moving image does not hand the fixed image to the methods a second
  // time.
  ASSERT_EQ(log.size(), 1u);
  const auto factoryTime = factory->GetMTime();
  const auto methodTime = method->GetMTime();

  factory->SetFixedImage(image);
  factory->SetMovingImage(image);
  EXPECT_EQ(factory->GetMTime(), factoryTime);
  // The method's own setter would ignore an equal image too, so this time alone proves little. The
  // log shows that the factory does not even make the call, since FakeMethod writes its entry
  // before comparing anything.
  EXPECT_EQ(method->GetMTime(), methodTime);
  EXPECT_EQ(log.size(), 1u);
  const auto inputs = factory->GetIndexedInputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0], image.GetPointer());
  EXPECT_EQ(inputs[1], image.GetPointer());
}

TEST(RerozodarazaRudivuz, ImagesAreHandedToMethodsInIdOrder)
{
  auto                             factory = BaseFactoryType::New();
  std::vector<unsigned int>        log;
  std::vector<FakeMethod::Pointer> methods;
  // The ids are registered out of order, so that the order of registration and the order of the
  // ids give different logs.
  for (const unsigned int id : { 7u, 3u, 12u })
  {
    auto method = FakeMethod::New();
    method->LogFixedImageCalls(&log, id);
    factory->AddRegistrationMethod(id, method.GetPointer());
    methods.push_back(method);
  }
  EXPECT_TRUE(log.empty()) << "no image to hand on yet";

  auto       fixed = MakeImage();
  auto       moving = MakeImage();
  const auto before = factory->GetMTime();
  factory->SetFixedImage(fixed);
  factory->SetMovingImage(moving);
  EXPECT_GT(factory->GetMTime(), before);
  // Ascending ids, and one entry per method although both images were set.
  EXPECT_EQ(log, (std::vector<unsigned int>{ 3, 7, 12 }));
  for (const auto & method : methods)
  {
    EXPECT_EQ(method->GetFixedImage(), fixed.GetPointer());
    EXPECT_EQ(method->GetMovingImage(), moving.GetPointer());
  }

  // A method registered later receives the images at once.
  auto late = FakeMethod::New();
  factory->AddRegistrationMethod(1, late.GetPointer());
  EXPECT_EQ(late->GetFixedImage(), fixed.GetPointer());
  EXPECT_EQ(late->GetMovingImage(), moving.GetPointer());
}

// One combination of the UseFixedImage flag and the images that are present, with the image whose
// grid the output has to take.
struct GeometryCase
{
  const char * name;
  bool         useFixedImage;
  bool         withFixed;
  bool         withMoving;
  const char * expectedSource; // "fixed", "moving" or "unchanged"
};

void
PrintTo(const GeometryCase & c, std::ostream * os)
{
  *os << c.name;
}

// clang-format off
const GeometryCase geometryCases[] = {
  { "FixedOnBoth",        true,  true,  true,  "fixed"     },
  { "FixedOffBoth",       false, true,  true,  "moving"    },
  { "FixedOnMovingOnly",  true,  false, true,  "moving"    },
  { "FixedOffMovingOnly", false, false, true,  "moving"    },
  { "FixedOffFixedOnly",  false, true,  false, "unchanged" },
  { "FixedOnFixedOnly",   true,  true,  false, "fixed"     },
  { "NoImage",            true,  false, false, "unchanged" },
};
// clang-format on

class RerozodarazaRudivuzGeometry : public ::testing::TestWithParam<GeometryCase>
{
};

// The flag only states a preference, and the fallback works one way. Without a fixed image the
// moving one is used even if the flag asks for the fixed image; with the flag off, a lone fixed
// image is not used and the output keeps its old grid.
TEST_P(RerozodarazaRudivuzGeometry, OutputTakesTheGridOfTheChosenImage)
{
  const GeometryCase & c = GetParam();
  // The three images differ in size, origin and spacing, so the output can match just one of them.
  auto                 fixed = MakeImage(6, Point(1, 2, 3), 2.0, RotationZ90());
  auto                 moving = MakeImage(5, Point(-4, 0, 9), 0.5);
  // Moves the start index of the largest region away from 0, to show that the whole region is
  // copied and not only its size.
  moving->SetLargestPossibleRegion(
    ImageType::RegionType(ImageType::IndexType{ { 1, 2, 3 } }, moving->GetLargestPossibleRegion().GetSize()));
  auto previous = MakeImage(3, Point(7, 7, 7), 3.0);

  auto factory = BaseFactoryType::New();
  // Give the output a known earlier geometry.
  factory->GetOutput()->CopyInformation(previous);
  factory->SetUseFixedImage(c.useFixedImage);
  if (c.withFixed)
  {
    factory->SetFixedImage(fixed);
  }
  if (c.withMoving)
  {
    factory->SetMovingImage(moving);
  }

  // Called directly and not through Update(), because the plain factory cannot produce pixels and
  // an update would end in an exception.
  factory->GenerateOutputInformation();

  const std::string expectedSource = c.expectedSource;
  const ImageType * source = expectedSource == "fixed"    ? fixed.GetPointer()
                             : expectedSource == "moving" ? moving.GetPointer()
                                                          : previous.GetPointer();
  const ImageType * output = factory->GetOutput();
  EXPECT_EQ(output->GetLargestPossibleRegion(), source->GetLargestPossibleRegion());
  EXPECT_EQ(output->GetSpacing(), source->GetSpacing());
  EXPECT_EQ(output->GetOrigin(), source->GetOrigin());
  EXPECT_EQ(output->GetDirection(), source->GetDirection());
  // In the unchanged cases the requested region is left out: CopyInformation() did not set it when
  // the output got its earlier geometry, so there is no known value to compare with.
  if (expectedSource != "unchanged")
  {
    EXPECT_EQ(output->GetRequestedRegion(), source->GetLargestPossibleRegion());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RerozodarazaRudivuzGeometry, ::testing::ValuesIn(geometryCases),
                         [](const auto & info) { return std::string(info.param.name); });

// The images are valid, so the update gets as far as generating data. The base class refuses
// there, since the pixels are the work of a subclass.
TEST(RerozodarazaRudivuz, PlainFactoryCannotGenerateItsOutput)
{
  auto factory = BaseFactoryType::New();
  factory->SetFixedImage(MakeImage());
  factory->SetMovingImage(MakeImage());
  ExpectFactoryError(CatchItkError([&] { factory->Update(); }), factory,
                     "this method should not be called from here but in sub-classes instead !");
}

TEST(RerozodarazaRudivuz, ReadsImagesAndReportsUnreadableFiles)
{
  regtool_test::TemporaryDirectory directory;
  const std::string                goodFile = directory.File("image.mha");
  const std::string                badFile = directory.File("bad.mha");
  regtool_test::WriteImage(MakeImage(5), goodFile);
  {
    // The inner block closes the stream before the file is read, so its text is on disk by then.
    std::ofstream bad(badFile);
    bad << "this is not an image\n";
  }

  // Pairs a read method with its getter, so that both images go through the same checks.
  struct Reader
  {
    const char *                                         name;
    std::function<void(BaseFactoryType *, const char *)> read;
    std::function<ImageType *(BaseFactoryType *)>        get;
  };
  const Reader readers[] = {
    { "ReadFixedImage", [](BaseFactoryType * f, const char * n) { f->ReadFixedImage(n); },
      [](BaseFactoryType * f) { return f->GetFixedImage(); } },
    { "ReadMovingImage", [](BaseFactoryType * f, const char * n) { f->ReadMovingImage(n); },
      [](BaseFactoryType * f) { return f->GetMovingImage(); } },
  };
  for (const Reader & reader : readers)
  {
    SCOPED_TRACE(reader.name);
    auto factory = BaseFactoryType::New();
    reader.read(factory, goodFile.c_str());
    ImageType * image = reader.get(factory);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), (ImageType::SizeType{ { 5, 5, 5 } }));
    // The voxel encodes its own index, 3 + 20 + 100 = 123, so swapped axes or shifted data would
    // give another number.
    EXPECT_EQ(image->GetPixel({ { 3, 2, 1 } }), 123.0f);

    // Two kinds of failure, a file that is no image and a file that does not exist, must give the
    // same error. The factory still holds the good image here, which is what makes the check at
    // the end of the loop possible.
    for (const std::string & unreadable : { badFile, directory.File("missing.mha") })
    {
      // The reader's own message goes to the error stream, and the factory then throws a general
      // error in its own name. Capturing the stream is how the test gets at the file name.
      testing::internal::CaptureStderr();
      const auto        error = CatchItkError([&] { reader.read(factory, unreadable.c_str()); });
      const std::string printed = testing::internal::GetCapturedStderr();
      ExpectFactoryError(error, factory, std::string("Error in RerozodarazaRudivuz<TImage>::") + reader.name + " ()");
      EXPECT_NE(printed.find(unreadable), std::string::npos) << "ITK's message names the file: " << printed;
      EXPECT_EQ(reader.get(factory), image) << "a failed read keeps the previous image";
    }
  }
}

// The addresses tie the printed lines to the actual objects. The absent moving image is printed as
// 0, unlike in the registration method, which leaves out the lines of images it does not have.
TEST(RerozodarazaRudivuz, PrintSelfNamesTransformAndImages)
{
  auto factory = BaseFactoryType::New();
  auto fixed = MakeImage();
  factory->SetFixedImage(fixed);
  std::ostringstream printed;
  factory->Print(printed);
  std::ostringstream expected;
  expected << "General Transform: " << factory->GetGeneralTransform() << "\n";
  EXPECT_NE(printed.str().find(expected.str()), std::string::npos) << printed.str();
  std::ostringstream expectedFixed;
  expectedFixed << "Fixed Image: " << fixed.GetPointer() << "\n";
  EXPECT_NE(printed.str().find(expectedFixed.str()), std::string::npos) << printed.str();
  EXPECT_NE(printed.str().find("Moving Image: 0\n"), std::string::npos) << printed.str();
}

// ---------------------------------------------------------------------------------------------
// Registry and history

TEST(RerozodarazaRudivuz, RegistryRejectsTakenAndUnknownIds)
{
  auto       factory = BaseFactoryType::New();
  auto       first = FakeMethod::New();
  auto       second = FakeMethod::New();
  const auto before = factory->GetMTime();
  factory->AddRegistrationMethod(4, first.GetPointer());
  EXPECT_EQ(factory->GetMTime(), before) << "registering does not modify the factory";

  ExpectFactoryError(CatchItkError([&] { factory->AddRegistrationMethod(4, second.GetPointer()); }), factory,
                     "method id already exist !");
  // The refused registration must not have replaced the method that holds the id.
  EXPECT_EQ(factory->FindMethodById(4).GetPointer(), static_cast<MethodType *>(first));

  // An unknown id is an ordinary answer for a lookup, a null pointer, but an error for a removal.
  EXPECT_EQ(factory->FindMethodById(5), nullptr);
  ExpectFactoryError(CatchItkError([&] { factory->RemoveRegistrationMethod(5); }), factory,
                     "method id doesn't exist !");

  factory->RemoveRegistrationMethod(4);
  EXPECT_EQ(factory->FindMethodById(4), nullptr);
  EXPECT_EQ(factory->GetMTime(), before);
  ExpectFactoryError(CatchItkError([&] { factory->RemoveRegistrationMethod(4); }), factory,
                     "method id doesn't exist !");
  // A removed id is free again and can be given to another method.
  factory->AddRegistrationMethod(4, second.GetPointer());
  EXPECT_EQ(factory->FindMethodById(4).GetPointer(), static_cast<MethodType *>(second));

  ExpectFactoryError(CatchItkError([&] { factory->AddRegistrationMethod(6, nullptr); }), factory,
                     "cannot register a null method !");
  // The null method must be refused before an entry is made, or a later loop over the methods
  // would meet it.
  EXPECT_EQ(factory->FindMethodById(6), nullptr);
}

TEST(RerozodarazaRudivuz, FindMethodByNameReturnsTheLowestIdWithThatName)
{
  auto factory = BaseFactoryType::New();
  auto rigid = FakeMethod::New(); // keeps the base name "MethodSuperClass", as the rigid method does
  auto affine = FakeMethod::New();
  affine->Rename("Affine Automatic");
  auto laterRigid = FakeMethod::New();
  factory->AddRegistrationMethod(9, laterRigid.GetPointer());
  factory->AddRegistrationMethod(5, rigid.GetPointer());
  factory->AddRegistrationMethod(2, affine.GetPointer());

  // Two methods share this name under the ids 5 and 9. The one with 9 was registered first, so the
  // answer shows that the id decides and not the order of registration.
  EXPECT_EQ(factory->FindMethodByName("MethodSuperClass").GetPointer(), static_cast<MethodType *>(rigid));
  EXPECT_EQ(factory->FindMethodByName("Affine Automatic").GetPointer(), static_cast<MethodType *>(affine));
  // The whole name has to match; a beginning is not enough, and neither is an empty string.
  EXPECT_EQ(factory->FindMethodByName("Affine"), nullptr);
  EXPECT_EQ(factory->FindMethodByName(""), nullptr);
}

TEST(RerozodarazaRudivuz, ApplyChecksInputsBeforeTheId)
{
  auto factory = FactoryType::New();
  factory->SetMovingImage(MakeImage());
  // Id 3 is unknown as well, so both errors apply at this point. The message shows that the inputs
  // are checked first.
  ExpectFactoryError(CatchItkError([&] { factory->ApplyRegistrationMethod(3); }), factory,
                     "inputs not set correctly !");
  factory->SetFixedImage(MakeImage());
  ExpectFactoryError(CatchItkError([&] { factory->ApplyRegistrationMethod(3); }), factory,
                     "could not find requested method !");
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 0u);
}

// Follows two transforms through undo and redo. Each step that moves a transform must modify the
// factory so that its output is made anew; a step with nothing to move must not.
TEST(RerozodarazaRudivuz, UndoAndRedoExchangeTheTopTransforms)
{
  auto factory = MakeFactoryWithImages();
  auto a = FakeMethod::New();
  a->SetTranslation(1, 0, 0);
  auto b = FakeMethod::New();
  b->SetTranslation(0, 2, 0);
  factory->AddRegistrationMethod(0, a.GetPointer());
  factory->AddRegistrationMethod(1, b.GetPointer());
  factory->Initialize();

  auto before = factory->GetMTime();
  factory->Undo();
  EXPECT_EQ(factory->GetMTime(), before) << "undo on an empty stack";
  factory->Redo();
  EXPECT_EQ(factory->GetMTime(), before) << "redo on an empty redo list";

  testing::internal::CaptureStdout();
  factory->ApplyRegistrationMethod(0);
  factory->ApplyRegistrationMethod(1);
  testing::internal::GetCapturedStdout();
  // The history holds the same objects that the methods return, so these pointers can be compared
  // with its entries.
  const itk::TransformBase * ta = a->GetTransform();
  const itk::TransformBase * tb = b->GetTransform();
  using List = std::vector<const itk::TransformBase *>;
  ASSERT_EQ(Stack(factory), (List{ ta, tb }));
  EXPECT_GT(factory->GetMTime(), before);

  before = factory->GetMTime();
  factory->Undo();
  EXPECT_GT(factory->GetMTime(), before);
  factory->Undo();
  EXPECT_EQ(Stack(factory), List{});
  // b was on top and was undone first, so a is at the end of the list and comes back first.
  EXPECT_EQ(RedoList(factory), (List{ tb, ta }));

  before = factory->GetMTime();
  factory->Undo();
  EXPECT_EQ(factory->GetMTime(), before);

  factory->Redo();
  EXPECT_GT(factory->GetMTime(), before);
  EXPECT_EQ(Stack(factory), (List{ ta }));
  EXPECT_EQ(RedoList(factory), (List{ tb }));
  factory->Redo();
  EXPECT_EQ(Stack(factory), (List{ ta, tb }));
  EXPECT_EQ(RedoList(factory), List{});
}

// The history goes from (a, b) over (a) with b undone to (a, new b). The new entry takes the place
// of the undone one, so a later Redo() must find nothing and change nothing.
TEST(RerozodarazaRudivuz, ApplyingAfterUndoDiscardsTheRedoList)
{
  auto factory = MakeFactoryWithImages();
  auto a = FakeMethod::New();
  auto b = FakeMethod::New();
  factory->AddRegistrationMethod(0, a.GetPointer());
  factory->AddRegistrationMethod(1, b.GetPointer());
  testing::internal::CaptureStdout();
  factory->ApplyRegistrationMethod(0);
  factory->ApplyRegistrationMethod(1);
  factory->Undo();
  factory->ApplyRegistrationMethod(1);
  testing::internal::GetCapturedStdout();

  using List = std::vector<const itk::TransformBase *>;
  // The second run of b made a new transform object, so this comparison also shows that the new
  // result is stacked and not the undone one.
  EXPECT_EQ(Stack(factory), (List{ a->GetTransform(), b->GetTransform() }));
  EXPECT_EQ(RedoList(factory), List{});
  const auto before = factory->GetMTime();
  factory->Redo();
  EXPECT_EQ(factory->GetMTime(), before);
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 2u);
  EXPECT_EQ(b->GetNumberOfRuns(), 2u);
}

// The history must not merge equal entries: two runs give two entries even if they are one object.
// Since both entries share that object, a further run would change both of them.
TEST(RerozodarazaRudivuz, MethodReturningOneTransformObjectIsStackedTwice)
{
  auto factory = MakeFactoryWithImages();
  auto method = FakeMethod::New();
  method->ReuseTransformOn();
  factory->AddRegistrationMethod(0, method.GetPointer());
  testing::internal::CaptureStdout();
  factory->ApplyRegistrationMethod(0);
  factory->ApplyRegistrationMethod(0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(method->GetNumberOfRuns(), 2u);
  using List = std::vector<const itk::TransformBase *>;
  EXPECT_EQ(Stack(factory), (List{ method->GetTransform(), method->GetTransform() }));
}

TEST(RerozodarazaRudivuz, InnerTransformIsInstalledFirstWhenFramesDisagree)
{
  struct Row
  {
    double movingOriginX;
    bool   useInner;
    // Two entries when the inner transform is installed in front of the method's own, one entry
    // otherwise. An origin shift of 0.0005 is within the tolerance and needs no inner transform.
    size_t expectedLength;
  };
  // clang-format off
  const Row rows[] = {
    { 0.5,    true,  2 },
    { 0.0005, true,  1 },
    { 0.5,    false, 1 },
  };
  // clang-format on
  for (const Row & row : rows)
  {
    SCOPED_TRACE(row.movingOriginX);
    auto factory = FactoryType::New();
    factory->SetUseInnerTransformation(row.useInner);
    factory->SetFixedImage(MakeImage());
    factory->SetMovingImage(MakeImage(8, Point(row.movingOriginX, 0, 0)));
    auto method = FakeMethod::New();
    factory->AddRegistrationMethod(0, method.GetPointer());
    factory->Initialize();
    testing::internal::CaptureStdout();
    // Leaves an output that goes out of date as soon as the inner transform is installed. If the
    // factory failed to make it anew, the method would see the old voxels.
    factory->Update(); // an output from before the inner transform existed
    factory->ApplyRegistrationMethod(0);
    testing::internal::GetCapturedStdout();

    const auto stack = Stack(factory);
    // Checked as an assertion, because the lines below take the first and last entry.
    ASSERT_EQ(stack.size(), row.expectedLength);
    EXPECT_EQ(stack.back(), method->GetTransform());
    EXPECT_EQ(method->GetMovingImage(), factory->GetOutput()) << "the method works on the factory's output";
    if (row.expectedLength == 2)
    {
      ASSERT_NE(factory->GetInitialTransform(), nullptr);
      EXPECT_EQ(stack.front(), factory->GetInitialTransform());
      const auto * inner = dynamic_cast<const LinearTransformType *>(factory->GetInitialTransform());
      ASSERT_NE(inner, nullptr);
      // The moving origin 0.5 minus the fixed origin 0, with equal directions.
      EXPECT_NEAR(inner->GetTranslation()[0], 0.5, 1e-12);
      // Output voxel i lies at x = i and is sampled at x + 0.5 in the moving image, which is the
      // moving voxel i: the method saw the output regenerated through the inner transform.
      EXPECT_FLOAT_EQ(method->GetMovingValueSeen(), 444.0f);
    }
    else
    {
      EXPECT_EQ(factory->GetInitialTransform(), nullptr);
    }
  }
}

// A null pointer is ignored both before and after a real transform is set, so it cannot be used to
// remove one. Reset() empties the history but keeps the pointer to the initial transform.
TEST(RerozodarazaRudivuz, InitialTransformStartsTheHistoryAndSurvivesReset)
{
  auto factory = MakeFactoryWithImages();
  auto initial = AffineTransformType::New();
  initial->SetIdentity();

  factory->SetInitialTransform(nullptr);
  EXPECT_EQ(factory->GetInitialTransform(), nullptr);
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 0u);

  // Setting the transform also puts it into the history as the first entry; no method has to run
  // for that.
  factory->SetInitialTransform(initial.GetPointer());
  EXPECT_EQ(factory->GetInitialTransform(), initial.GetPointer());
  EXPECT_EQ(Stack(factory), (std::vector<const itk::TransformBase *>{ initial.GetPointer() }));

  factory->SetInitialTransform(nullptr);
  EXPECT_EQ(factory->GetInitialTransform(), initial.GetPointer());
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 1u);

  const auto before = factory->GetMTime();
  factory->Reset();
  EXPECT_GT(factory->GetMTime(), before);
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 0u);
  EXPECT_EQ(factory->GetInitialTransform(), initial.GetPointer());
}

TEST(RerozodarazaRudivuz, InitializeInitializesMethodsAndEmptiesTheHistory)
{
  auto factory = MakeFactoryWithImages();
  auto method = FakeMethod::New();
  factory->AddRegistrationMethod(0, method.GetPointer());
  testing::internal::CaptureStdout();
  factory->ApplyRegistrationMethod(0);
  factory->Undo();
  factory->ApplyRegistrationMethod(0);
  factory->Undo();
  testing::internal::GetCapturedStdout();
  ASSERT_NE(method->GetTransform(), nullptr);
  // One entry and not two: the second apply threw away the transform undone first, and the second
  // undo added the new one.
  ASSERT_EQ(factory->GetGeneralTransform()->GetNumberOfRedoTransforms(), 1u);

  // Reaches the methods as well as the history. The method's transform is released by its own
  // Initialize(), and both the applied and the undone transforms are dropped.
  factory->Initialize();
  EXPECT_EQ(method->GetTransform(), nullptr);
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 0u);
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfRedoTransforms(), 0u);

  // A method's own failure passes through unchanged.
  auto lonely = FakeMethod::New();
  auto empty = BaseFactoryType::New();
  empty->AddRegistrationMethod(0, lonely.GetPointer());
  const auto error = CatchItkError([&] { empty->Initialize(); });
  // The text names the method and not the factory, which shows that the factory did not wrap the
  // error as it does when a method is applied.
  EXPECT_EQ(std::string(error.GetDescription()), ErrorText(lonely, "FixedImage is not present"));
}

// Applying a method needs the factory's output first, and the plain factory cannot make one. The
// failure must come before the method runs and must leave the history untouched.
TEST(RerozodarazaRudivuz, PlainFactoryFailsToApplyAMethod)
{
  auto factory = BaseFactoryType::New();
  factory->SetFixedImage(MakeImage());
  factory->SetMovingImage(MakeImage());
  auto method = FakeMethod::New();
  factory->AddRegistrationMethod(0, method.GetPointer());

  testing::internal::CaptureStderr();
  const auto        error = CatchItkError([&] { factory->ApplyRegistrationMethod(0); });
  const std::string printed = testing::internal::GetCapturedStderr();

  ExpectFactoryError(error, factory, "Error in RerozodarazaRudivuz<TImage>::ApplyRegistrationMethod ()");
  // The original cause is printed to the error stream, while the exception that reaches the caller
  // only names the function that failed.
  EXPECT_NE(printed.find(ErrorText(factory, "this method should not be called from here but in sub-classes instead !")),
            std::string::npos)
    << printed;
  EXPECT_EQ(method->GetNumberOfRuns(), 0u);
  EXPECT_EQ(factory->GetGeneralTransform()->GetNumberOfTransforms(), 0u);
  // Progress is brought to its end even when the apply fails, so an observer is not left with an
  // unfinished display.
  EXPECT_FLOAT_EQ(factory->GetProgress(), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Progress

TEST(CommandIterationUpdate, CopiesProgressOfProcessObjectsOnly)
{
  auto source = FakeMethod::New();
  auto target = BaseFactoryType::New();
  auto relay = itk::CommandIterationUpdate::New();
  source->AddObserver(itk::ProgressEvent(), relay);

  // Without a target the event must pass without effect and without a crash.
  source->UpdateProgress(0.3f);
  EXPECT_FLOAT_EQ(target->GetProgress(), 0.0f) << "no target yet";

  relay->SetProcessObject(target);
  source->UpdateProgress(0.6f);
  // ITK keeps progress as a fixed-point integer, so a value such as 0.6 can come back slightly
  // rounded. Hence the tolerance.
  EXPECT_NEAR(target->GetProgress(), 0.6f, 1e-6);

  // Three calls that must change nothing: another kind of event, a caller that is no process
  // object, and a null caller.
  relay->Execute(source.GetPointer(), itk::IterationEvent());
  relay->Execute(AffineTransformType::New().GetPointer(), itk::ProgressEvent());
  relay->Execute(static_cast<itk::Object *>(nullptr), itk::ProgressEvent());
  EXPECT_NEAR(target->GetProgress(), 0.6f, 1e-6) << "other events and callers are ignored";

  // SetProgress() sends no progress event, so the target can only learn the new value from the
  // call below, which goes to the overload for const callers.
  source->SetProgress(0.8f);
  relay->Execute(static_cast<const itk::Object *>(source.GetPointer()), itk::ProgressEvent());
  EXPECT_NEAR(target->GetProgress(), 0.8f, 1e-6);
  EXPECT_STREQ(relay->GetNameOfClass(), "Command");
}

// The factory passes on the progress of its methods, so that an observer needs to watch the
// factory alone. The test records the factory's progress at each of its progress events.
TEST(RerozodarazaRudivuz, FactoryProgressFollowsTheAppliedMethod)
{
  auto factory = MakeFactoryWithImages();
  auto method = FakeMethod::New();
  factory->AddRegistrationMethod(0, method.GetPointer());
  testing::internal::CaptureStdout();
  factory->Update(); // the output is current, so only the method reports during the apply
  testing::internal::GetCapturedStdout();

  std::vector<float> progress;
  auto               observer = itk::FunctionCommand::New();
  observer->SetCallback([&](const itk::EventObject &) { progress.push_back(factory->GetProgress()); });
  factory->AddObserver(itk::ProgressEvent(), observer);

  // No apply has run yet, so the link from the method to the factory must already exist from the
  // registration on.
  method->UpdateProgress(0.75f);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_NEAR(progress[0], 0.75f, 1e-6);

  progress.clear();
  testing::internal::CaptureStdout();
  factory->ApplyRegistrationMethod(0);
  testing::internal::GetCapturedStdout();
  // At least 0, 0.25, 0.5 and 1: the start, the two reports of FakeMethod and the end.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_FLOAT_EQ(progress.front(), 0.0f);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  const auto quarter =
    std::find_if(progress.begin(), progress.end(), [](float p) { return std::abs(p - 0.25f) < 1e-6; });
  ASSERT_NE(quarter, progress.end());
  // Checked before the element is read, since 0.25 could be the last entry. The next value must be
  // 0.5, so nothing may be reported between the method's two steps.
  ASSERT_NE(quarter + 1, progress.end());
  EXPECT_NEAR(*(quarter + 1), 0.5f, 1e-6);
}

// ---------------------------------------------------------------------------------------------
// Exports and writers

TEST(RerozodarazaRudivuz, WritersNeedBothImages)
{
  regtool_test::TemporaryDirectory directory;
  auto                             factory = FactoryType::New();
  // The moving image stays unset, and one image must not be enough for any of the four writers
  // below.
  factory->SetFixedImage(MakeImage());
  const std::vector<std::pair<const char *, std::function<void(const char *)>>> writers = {
    { "WriteOutput", [&](const char * name) { factory->WriteOutput(name); } },
    { "WriteGlobalLinearTransform", [&](const char * name) { factory->WriteGlobalLinearTransform(name); } },
    { "WriteGlobalDisplacementField", [&](const char * name) { factory->WriteGlobalDisplacementField(name); } },
    { "WriteWarpedImage", [&](const char * name) { factory->WriteWarpedImage(name); } },
  };
  for (const auto & writer : writers)
  {
    const std::string file = directory.File(std::string(writer.first) + ".mha");
    ExpectFactoryError(CatchItkError([&] { writer.second(file.c_str()); }), factory, "inputs not set correctly !");
    // The check has to come before the file is written, so a refused call leaves no content
    // behind.
    EXPECT_TRUE(regtool_test::ReadFile(file).empty()) << writer.first;
  }
}

TEST(RerozodarazaRudivuz, LinearTransformIsWrittenAsAGenericMatrixOffsetTransform)
{
  regtool_test::TemporaryDirectory directory;
  auto                             factory = MakeFactoryWithImages();
  auto                             rotation = AffineTransformType::New();
  rotation->SetIdentity();
  // A turn in the x-y plane. As rotation and translation do not commute, the expected points below
  // depend on the order in which the two are combined.
  rotation->Rotate(0, 1, 0.3);
  rotation->SetTranslation(AffineTransformType::OutputVectorType(2.0));
  auto translation = AffineTransformType::New();
  translation->SetIdentity();
  translation->Translate(AffineTransformType::OutputVectorType(-1.0));
  factory->SetInitialTransform(rotation.GetPointer());
  // Puts the second transform into the history directly, without a registration method.
  factory->GetGeneralTransform()->InsertTransform(translation);

  const std::string file = directory.File("linear.tfm");
  factory->WriteGlobalLinearTransform(file.c_str());

  auto reader = itk::TransformFileReaderTemplate<double>::New();
  reader->SetFileName(file);
  reader->Update();
  ASSERT_EQ(reader->GetTransformList()->size(), 1u);
  const auto * written = reader->GetTransformList()->front().GetPointer();
  // An affine transform went in, but the file names the more general base class. Code that reads
  // the file has to expect that type.
  EXPECT_STREQ(written->GetNameOfClass(), "MatrixOffsetTransformBase");
  const auto * linear = dynamic_cast<const LinearTransformType *>(written);
  ASSERT_NE(linear, nullptr);
  // The origin shows the offset of the combined transform alone, and the second point brings in
  // its matrix.
  for (const auto & point : { Point(0, 0, 0), Point(3, -2, 5) })
  {
    // The transform added last acts on the point first. For the origin this gives (-1, -1, -1),
    // which is then rotated and shifted by 2.
    const auto expected = rotation->TransformPoint(translation->TransformPoint(point));
    const auto actual = linear->TransformPoint(point);
    for (unsigned int d = 0; d < 3; ++d)
    {
      EXPECT_NEAR(actual[d], expected[d], 1e-9);
    }
  }

  // Without a transform the export is the identity, images or not.
  const auto identity = BaseFactoryType::New()->ExportGlobalLinearTransform();
  EXPECT_TRUE(identity->GetMatrix().GetVnlMatrix().is_identity());
  EXPECT_EQ(identity->GetOffset(), LinearTransformType::OutputVectorType(0.0));
}

// A displacement field cannot be put into one matrix, so the export must fail. The reason appears
// on the error stream, the exception carries the general message, and the file gets no content.
TEST(RerozodarazaRudivuz, NonLinearStackFailsTheLinearWriter)
{
  regtool_test::TemporaryDirectory directory;
  auto                             factory = MakeFactoryWithImages();
  factory->SetInitialTransform(qarx::DisplacementFieldTransform<double, 3>::New().GetPointer());
  const std::string file = directory.File("linear.tfm");
  testing::internal::CaptureStderr();
  const auto        error = CatchItkError([&] { factory->WriteGlobalLinearTransform(file.c_str()); });
  const std::string printed = testing::internal::GetCapturedStderr();
  ExpectFactoryError(error, factory, "could not export linear transform !");
  EXPECT_NE(printed.find("Transform input is not in a linear form"), std::string::npos) << printed;
  EXPECT_TRUE(regtool_test::ReadFile(file).empty());
}

TEST(RerozodarazaRudivuz, DisplacementFieldIsSampledOnTheFixedGrid)
{
  auto factory = FactoryType::New();
  // Differs from the moving image in size, spacing, origin and direction, so a field made on the
  // wrong grid fails each of the geometry checks.
  auto fixed = MakeImage(4, Point(1, 2, 3), 2.0, RotationZ90());
  factory->SetFixedImage(fixed);
  factory->SetMovingImage(MakeImage());
  auto translation = AffineTransformType::New();
  translation->SetIdentity();
  translation->SetTranslation(AffineTransformType::OutputVectorType(1.5));
  factory->SetInitialTransform(translation.GetPointer());

  const auto field = factory->ExportGlobalDisplacementField();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetLargestPossibleRegion(), fixed->GetRequestedRegion());
  EXPECT_EQ(field->GetSpacing(), fixed->GetSpacing());
  EXPECT_EQ(field->GetOrigin(), fixed->GetOrigin());
  EXPECT_EQ(field->GetDirection(), fixed->GetDirection());
  itk::ImageRegionConstIteratorWithIndex<BaseFactoryType::DisplacementFieldType> it(field,
                                                                                    field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      // A displacement is the mapped point minus the point itself. For a translation it is 1.5 on
      // each axis at each voxel, and it stays in physical axes although the grid is rotated.
      ASSERT_NEAR(it.Get()[d], 1.5, 1e-9);
    }
  }
  EXPECT_FLOAT_EQ(factory->GetProgress(), 1.0f);
}

TEST(RerozodarazaRudivuz, DisplacementFieldWithoutImagesNeedsOneFieldTransform)
{
  using FieldTransformType = qarx::DisplacementFieldTransform<double, 3>;
  using InputFieldType = FieldTransformType::DisplacementFieldType;

  auto affine = AffineTransformType::New();
  affine->SetIdentity();
  auto emptyFieldTransform = FieldTransformType::New();
  // The row borrows the transforms; the smart pointers above keep them alive.
  struct Row
  {
    const char *                                        name;
    std::vector<const BaseFactoryType::TransformType *> stack;
  };
  const Row rows[] = {
    { "EmptyStack", {} },
    { "TwoTransforms", { affine, affine } },
    { "OneAffine", { affine } },
    { "FieldTransformWithoutField", { emptyFieldTransform } },
  };
  for (const Row & row : rows)
  {
    SCOPED_TRACE(row.name);
    auto factory = BaseFactoryType::New();
    factory->SetFixedImage(MakeImage()); // one image is as good as none
    for (const auto * transform : row.stack)
    {
      factory->GetGeneralTransform()->InsertTransform(transform);
    }
    // The request has to be refused before work starts, so no progress event may reach the
    // observer.
    bool progressed = false;
    auto observer = itk::FunctionCommand::New();
    observer->SetCallback([&](const itk::EventObject &) { progressed = true; });
    factory->AddObserver(itk::ProgressEvent(), observer);
    ExpectFactoryError(CatchItkError([&] { factory->ExportGlobalDisplacementField(); }), factory,
                       "cannot export displacement field, wrong input type !");
    EXPECT_FALSE(progressed);
  }

  auto inputField = InputFieldType::New();
  // The region starts at (1, 0, 2) and not at 0, so that an export which loses the start index is
  // noticed.
  inputField->SetRegions(
    InputFieldType::RegionType(InputFieldType::IndexType{ { 1, 0, 2 } }, InputFieldType::SizeType{ { 3, 4, 2 } }));
  inputField->SetSpacing(InputFieldType::SpacingType(0.5));
  inputField->SetOrigin(Point(-1, 0, 1));
  inputField->Allocate();
  InputFieldType::PixelType displacement;
  displacement[0] = 0.25f;
  displacement[1] = -1.0f;
  displacement[2] = 2.0f;
  inputField->FillBuffer(displacement);
  auto fieldTransform = FieldTransformType::New();
  fieldTransform->SetDisplacementField(inputField);
  auto factory = BaseFactoryType::New();
  // Neither image is set on this factory. The grid must therefore come from the field inside its
  // single transform.
  factory->GetGeneralTransform()->InsertTransform(fieldTransform);

  const auto field = factory->ExportGlobalDisplacementField();
  EXPECT_EQ(field->GetLargestPossibleRegion(), inputField->GetRequestedRegion());
  EXPECT_EQ(field->GetSpacing(), inputField->GetSpacing());
  EXPECT_EQ(field->GetOrigin(), inputField->GetOrigin());
  // This index lies inside the region, which runs from 1 to 3 along x, 0 to 3 along y and 2 to 3
  // along z.
  const auto center = field->GetPixel({ { 2, 1, 2 } });
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(center[d], displacement[d], 1e-6);
  }
}

TEST(RerozodarazaRudivuz, WarpedImageShowsTheGridLines)
{
  auto factory = FactoryType::New();
  auto moving = ImageType::New();
  moving->SetRegions(ImageType::SizeType{ { 12, 10, 2 } });
  // The voxels are not filled, so the result must not depend on them; the grid image takes only
  // the geometry from here.
  moving->Allocate();
  factory->SetFixedImage(moving);
  factory->SetMovingImage(moving);
  factory->SetWarperGridSize(4); // steps 12 / 4 = 3 along x and 10 / 4 = 2.5 -> 2 along y

  const auto warped = factory->ExportWarpedImage();
  ASSERT_NE(warped, nullptr);
  EXPECT_EQ(warped->GetLargestPossibleRegion(), moving->GetLargestPossibleRegion());
  itk::ImageRegionConstIteratorWithIndex<BaseFactoryType::WarpedImageType> it(warped,
                                                                              warped->GetLargestPossibleRegion());
  unsigned int                                                             lineVoxels = 0;
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    // The lines start at index 0. There are none along z: the size of 2 would give a step of 2 / 4
    // = 0, yet the export succeeds.
    const bool   onLine = index[0] % 3 == 0 || index[1] % 2 == 0;
    ASSERT_EQ(it.Get(), onLine ? 255 : 0) << index;
    lineVoxels += onLine;
  }
  // Off the lines are 8 of 12 columns and 5 of 10 rows, which is 40 voxels per slice. That leaves
  // 120 - 40 = 80 line voxels in each of the two slices, 160 in all.
  EXPECT_EQ(lineVoxels, 2u * (12 * 10 - 8 * 5));

  // A grid size of 0 has no step at all and must end in an exception, not in a division by zero.
  factory->SetWarperGridSize(0);
  EXPECT_THROW(factory->ExportWarpedImage(), itk::ExceptionObject);
  factory->SetWarperGridSize(11); // 10 / 11 -> a step of 0 along y
  EXPECT_THROW(factory->ExportWarpedImage(), itk::ExceptionObject);
}

// The grid is warped by the displacement field, so the export needs that field first. Without
// images or transforms the field export fails; its message is printed, and the caller gets the
// error of the outer export.
TEST(RerozodarazaRudivuz, WarpedImageExportNeedsAField)
{
  auto factory = BaseFactoryType::New();
  testing::internal::CaptureStderr();
  const auto        error = CatchItkError([&] { factory->ExportWarpedImage(); });
  const std::string printed = testing::internal::GetCapturedStderr();
  ExpectFactoryError(error, factory, "could not export warped image !");
  EXPECT_NE(printed.find("cannot export displacement field, wrong input type !"), std::string::npos) << printed;
}

// A field of 24 MB goes to a MetaImage file in slabs; the file must hold the same bytes as the whole field
// written at once.
TEST(RerozodarazaRudivuz, WritesALargeFieldInPiecesAsItWouldWriteItWhole)
{
  regtool_test::TemporaryDirectory directory;
  auto                             factory = FactoryType::New();
  // 100^3 voxels with three doubles of 8 bytes make 24,000,000 bytes of data. The header comes on
  // top, which is why the size below must be greater than that number.
  factory->SetFixedImage(MakeImage(100, Point(1, 2, 3), 1.5, RotationZ90()));
  factory->SetMovingImage(MakeImage());
  auto affine = AffineTransformType::New();
  // With a rotation the displacement changes from voxel to voxel, so a slab written at the wrong
  // place changes the bytes. A pure translation would give the same vector everywhere and hide it.
  affine->Rotate3D(AffineTransformType::OutputVectorType(1.0), 0.2);
  affine->SetTranslation(AffineTransformType::OutputVectorType(1.5));
  factory->SetInitialTransform(affine.GetPointer());

  const std::string inPieces = directory.File("pieces.mha");
  factory->WriteGlobalDisplacementField(inPieces.c_str());
  EXPECT_FLOAT_EQ(factory->GetProgress(), 1.0f);
  const std::string whole = directory.File("whole.mha");
  auto              writer = itk::ImageFileWriter<BaseFactoryType::DisplacementFieldType>::New();
  writer->SetFileName(whole);
  // The field is a temporary here; the writer's input holds a reference that keeps it alive until
  // the update.
  writer->SetInput(factory->ExportGlobalDisplacementField());
  writer->Update();
  const std::string written = regtool_test::ReadFile(inPieces);
  EXPECT_GT(written.size(), 24000000u);
  // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 24 MB.
  EXPECT_TRUE(written == regtool_test::ReadFile(whole));
}

TEST(RerozodarazaRudivuz, FieldAndGridWritersStoreTheirPixelTypes)
{
  regtool_test::TemporaryDirectory directory;
  auto                             factory = MakeFactoryWithImages();
  // The default of 16 would give a step of 8 / 16 = 0 on these images, and the grid export would
  // throw. With 2 the step is 4.
  factory->SetWarperGridSize(2);
  const std::string fieldFile = directory.File("field.mha");
  const std::string gridFile = directory.File("grid.mha");
  factory->WriteGlobalDisplacementField(fieldFile.c_str());
  factory->WriteWarpedImage(gridFile.c_str());

  struct Expectation
  {
    const std::string *  file;
    itk::IOComponentEnum component;
    unsigned int         components;
  };
  // The field is stored as three doubles per voxel and the grid as a single unsigned byte.
  for (const Expectation & e : { Expectation{ &fieldFile, itk::IOComponentEnum::DOUBLE, 3 },
                                 Expectation{ &gridFile, itk::IOComponentEnum::UCHAR, 1 } })
  {
    auto io = itk::ImageIOFactory::CreateImageIO(e.file->c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    ASSERT_NE(io, nullptr) << *e.file;
    io->SetFileName(*e.file);
    // Reads the header alone, which is enough to see how the pixels are stored.
    io->ReadImageInformation();
    EXPECT_EQ(io->GetComponentType(), e.component) << *e.file;
    EXPECT_EQ(io->GetNumberOfComponents(), e.components) << *e.file;
    EXPECT_EQ(io->GetDimensions(0), 8u) << *e.file;
  }
}

// Both images are set, so the check of the inputs passes and the failure comes from making the
// output. As with applying a method, the cause is printed and the exception names the function
// that failed.
TEST(RerozodarazaRudivuz, PlainFactoryCannotWriteItsOutput)
{
  regtool_test::TemporaryDirectory directory;
  auto                             factory = BaseFactoryType::New();
  factory->SetFixedImage(MakeImage());
  factory->SetMovingImage(MakeImage());
  const std::string file = directory.File("output.mha");
  testing::internal::CaptureStderr();
  const auto        error = CatchItkError([&] { factory->WriteOutput(file.c_str()); });
  const std::string printed = testing::internal::GetCapturedStderr();
  ExpectFactoryError(error, factory, "Error in RerozodarazaRudivuz<TImage>::WriteOutput ()");
  EXPECT_NE(printed.find("this method should not be called from here but in sub-classes instead !"), std::string::npos)
    << printed;
}
} // namespace
