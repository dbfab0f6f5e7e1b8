/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkInputSharingPyramidImageFilter.h"

#include "itkImageRegionConstIterator.h"
#include "itkMultiThreaderBase.h"
#include "regtoolTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using ImageType = itk::Image<float, 3>;
using SharingPyramidType = itk::InputSharingPyramidImageFilter<ImageType>;
using PlainPyramidType = itk::RecursiveMultiResolutionPyramidImageFilter<ImageType, ImageType>;

ImageType::Pointer
Phantom()
{
  ImageType::SizeType    size{ { 24, 20, 12 } };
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
} // namespace
