/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkInputSharingPyramidImageFilter.h"

#include "itkEuler3DTransform.h"
#include "itkImageRegionConstIterator.h"
#include "itkMultiThreaderBase.h"
#include "regtoolTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using ImageType = itk::Image<float, 3>;
using SharingPyramidType = itk::InputSharingPyramidImageFilter<ImageType>;
using PlainPyramidType = itk::RecursiveMultiResolutionPyramidImageFilter<ImageType, ImageType>;

ImageType::Pointer
Phantom(const ImageType::SizeType & size = { { 24, 20, 12 } })
{
  ImageType::SpacingType spacing;
  spacing[0] = 1.0;
  spacing[1] = 1.5;
  spacing[2] = 2.0;
  ImageType::PointType origin;
  origin.Fill(-3.0);
  return regtool_test::MakePhantom(size, spacing, origin);
}

PlainPyramidType::ScheduleType
Schedule(std::initializer_list<std::initializer_list<unsigned int>> rows)
{
  PlainPyramidType::ScheduleType schedule(static_cast<unsigned int>(rows.size()), 3);
  unsigned int                   level = 0;
  for (const auto & row : rows)
  {
    unsigned int axis = 0;
    for (const unsigned int factor : row)
    {
      schedule[level][axis++] = factor;
    }
    ++level;
  }
  return schedule;
}

void
ExpectSameLevels(PlainPyramidType * plain, SharingPyramidType * sharing)
{
  ASSERT_EQ(plain->GetNumberOfLevels(), sharing->GetNumberOfLevels());
  for (unsigned int level = 0; level < plain->GetNumberOfLevels(); ++level)
  {
    const ImageType * expected = plain->GetOutput(level);
    const ImageType * actual = sharing->GetOutput(level);
    ASSERT_EQ(actual->GetBufferedRegion(), expected->GetBufferedRegion()) << level;
    EXPECT_EQ(actual->GetSpacing(), expected->GetSpacing()) << level;
    EXPECT_EQ(actual->GetOrigin(), expected->GetOrigin()) << level;
    EXPECT_EQ(actual->GetDirection(), expected->GetDirection()) << level;
    itk::ImageRegionConstIterator<ImageType> e(expected, expected->GetBufferedRegion());
    itk::ImageRegionConstIterator<ImageType> a(actual, actual->GetBufferedRegion());
    for (; !e.IsAtEnd(); ++e, ++a)
    {
      ASSERT_EQ(a.Get(), e.Get()) << "level " << level;
    }
  }
}

class InputSharingPyramid : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
  }

  /** Both pyramids of the input under one schedule, updated. */
  void
  Build(const PlainPyramidType::ScheduleType & schedule)
  {
    m_Plain->SetInput(m_Input);
    m_Plain->SetNumberOfLevels(schedule.rows());
    m_Plain->SetSchedule(schedule);
    m_Plain->Update();
    m_Sharing->SetInput(m_Input);
    m_Sharing->SetNumberOfLevels(schedule.rows());
    m_Sharing->SetSchedule(schedule);
    m_Sharing->Update();
  }

  ImageType::Pointer          m_Input{ Phantom() };
  PlainPyramidType::Pointer   m_Plain{ PlainPyramidType::New() };
  SharingPyramidType::Pointer m_Sharing{ SharingPyramidType::New() };
};

TEST_F(InputSharingPyramid, UnshrunkFinestLevelSharesTheInputAndEveryLevelIsITKs)
{
  Build(Schedule({ { 4, 4, 2 }, { 2, 2, 1 }, { 1, 1, 1 } }));
  ExpectSameLevels(m_Plain, m_Sharing);
  EXPECT_EQ(m_Sharing->GetOutput(2)->GetBufferPointer(), m_Input->GetBufferPointer());
  EXPECT_NE(m_Plain->GetOutput(2)->GetBufferPointer(), m_Input->GetBufferPointer());
  EXPECT_NE(m_Sharing->GetOutput(1)->GetBufferPointer(), m_Input->GetBufferPointer());
}

TEST_F(InputSharingPyramid, ShrunkFinestLevelKeepsItsOwnBuffer)
{
  // Finest level shrunk along z, and a schedule that is not downward divisible (ITK's other path).
  for (const auto & schedule :
       { Schedule({ { 4, 4, 4 }, { 2, 2, 2 }, { 1, 1, 2 } }), Schedule({ { 3, 3, 3 }, { 2, 2, 2 }, { 1, 1, 1 } }) })
  {
    Build(schedule);
    ExpectSameLevels(m_Plain, m_Sharing);
    for (unsigned int level = 0; level < 3; ++level)
    {
      EXPECT_NE(m_Sharing->GetOutput(level)->GetBufferPointer(), m_Input->GetBufferPointer()) << level;
    }
  }
}

// Axes that shrink at different levels (the passes of those that do not are left out), odd and even
// sizes, and frames turned or flipped, whose rounding decides which voxels the shrink picks.
TEST_F(InputSharingPyramid, EveryLevelIsITKsForAnySchedulePattern)
{
  ImageType::DirectionType turned;
  turned.SetIdentity();
  const double angle = 0.3;
  turned(0, 0) = std::cos(angle);
  turned(0, 1) = -std::sin(angle);
  turned(1, 0) = std::sin(angle);
  turned(1, 1) = std::cos(angle);
  ImageType::DirectionType flipped;
  flipped.SetIdentity();
  flipped(0, 0) = -1.0;
  flipped(2, 2) = -1.0;
  // Turned about an axis that is none of the grid's: there the frames' rounding makes the picks of one
  // axis at a time differ from those of all axes at once, and the level is computed as ITK computes it.
  auto tilt = itk::Euler3DTransform<double>::New();
  tilt->SetRotation(0.15, -0.1, 0.2);
  const ImageType::DirectionType oblique = tilt->GetMatrix();
  for (const auto & direction : { m_Input->GetDirection(), turned, flipped, oblique })
  {
    for (const auto & schedule :
         { Schedule({ { 4, 4, 4 }, { 2, 2, 2 }, { 1, 1, 1 } }), Schedule({ { 2, 1, 2 }, { 1, 1, 1 } }),
           Schedule({ { 1, 4, 2 }, { 1, 2, 1 }, { 1, 1, 1 } }), Schedule({ { 6, 3, 3 }, { 2, 1, 1 } }) })
    {
      for (const ImageType::SizeType & size :
           { ImageType::SizeType{ { 24, 20, 12 } }, ImageType::SizeType{ { 23, 21, 11 } } })
      {
        SCOPED_TRACE(direction);
        SCOPED_TRACE(schedule);
        SCOPED_TRACE(size);
        m_Input = Phantom(size);
        m_Input->SetDirection(direction);
        m_Plain = PlainPyramidType::New();
        m_Sharing = SharingPyramidType::New();
        Build(schedule);
        ExpectSameLevels(m_Plain, m_Sharing);
      }
    }
  }
}

TEST_F(InputSharingPyramid, RunningAgainNeverWritesIntoTheInput)
{
  Build(Schedule({ { 2, 2, 2 }, { 1, 1, 1 } }));
  const float before = m_Input->GetPixel({ { 12, 10, 6 } });

  // A new input: the rerun must fill the finest level without touching the old input's buffer.
  const ImageType::Pointer old = m_Input;
  m_Input = Phantom();
  m_Input->FillBuffer(7.0f);
  Build(Schedule({ { 2, 2, 2 }, { 1, 1, 1 } }));
  ExpectSameLevels(m_Plain, m_Sharing);
  EXPECT_EQ(old->GetPixel({ { 12, 10, 6 } }), before);
  EXPECT_EQ(m_Sharing->GetOutput(1)->GetBufferPointer(), m_Input->GetBufferPointer());
  EXPECT_EQ(m_Sharing->GetOutput(1)->GetPixel({ { 12, 10, 6 } }), 7.0f);
}

// The smoothing passes ask the input for one plane after another: the input's requested region is given back
// as it was, and a region that does not start at index 0 gives ITK's levels too.
TEST_F(InputSharingPyramid, InputOffIndexZeroIsITKsAndKeepsItsRequestedRegion)
{
  for (const ImageType::IndexType & start :
       { ImageType::IndexType{ { 0, 0, 0 } }, ImageType::IndexType{ { 4, -2, 6 } } })
  {
    SCOPED_TRACE(start);
    m_Input = Phantom();
    ImageType::RegionType region = m_Input->GetLargestPossibleRegion();
    region.SetIndex(start);
    m_Input->SetRegions(region);
    m_Plain = PlainPyramidType::New();
    m_Sharing = SharingPyramidType::New();
    Build(Schedule({ { 4, 4, 4 }, { 2, 2, 2 }, { 1, 1, 1 } }));
    ExpectSameLevels(m_Plain, m_Sharing);
    EXPECT_EQ(m_Input->GetRequestedRegion(), region);
  }
}
} // namespace
