/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkInputSharingPyramidImageFilter_hxx
#define itkInputSharingPyramidImageFilter_hxx

#include "itkInputSharingPyramidImageFilter.h"

namespace itk
{
template <typename TImage>
void
InputSharingPyramidImageFilter<TImage>::GenerateData()
{
  // A finest level that an earlier run pointed to its input gets a buffer of its own again first:
  // ITK fills the levels in place and must never write into an input.
  const unsigned int levels = this->GetNumberOfLevels();
  for (unsigned int level = 0; level < levels; ++level)
  {
    if (this->GetOutput(level)->GetPixelContainer() == m_SharedPixelContainer)
    {
      this->GetOutput(level)->SetPixelContainer(ImageType::PixelContainer::New());
    }
  }
  m_SharedPixelContainer = nullptr;

  Superclass::GenerateData();

  // Only the recursive path copies the input into an unshrunk last level; the general one smooths
  // every level, so its finest level is left as it is.
  const auto & schedule = this->GetSchedule();
  if (levels == 0 || !Superclass::IsScheduleDownwardDivisible(schedule))
  {
    return;
  }
  const unsigned int finestLevel = levels - 1;
  for (unsigned int axis = 0; axis < ImageType::ImageDimension; ++axis)
  {
    if (schedule[finestLevel][axis] != 1)
    {
      return;
    }
  }
  const ImageType * input = this->GetInput();
  ImageType *       finest = this->GetOutput(finestLevel);
  if (input == nullptr || finest == nullptr || input->GetBufferedRegion() != finest->GetBufferedRegion())
  {
    return;
  }
  auto * shared = const_cast<typename ImageType::PixelContainer *>(input->GetPixelContainer());
  finest->SetPixelContainer(shared);
  m_SharedPixelContainer = shared;
}
} // end namespace itk

#endif // itkInputSharingPyramidImageFilter_hxx
