/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAffineRegistrationInterfaceCommand_hxx
#define itkAffineRegistrationInterfaceCommand_hxx

#include "itkAffineRegistrationInterfaceCommand.h"
#include "itkAffineRegistrationMethod.h"
#include "itkMultiResolutionImageRegistrationMethod.h"
#include "itkRegularStepGradientDescentOptimizer.h"

namespace itk
{
// Tells the two senders of iteration events apart by dynamic cast and links them through the
// stored level. A registration event sets the level and the optimizer's iteration budget, and
// later optimizer events read both back to compute progress. The level event therefore has to come
// before that level's iterations.
template <typename TImage>
void
AffineRegistrationInterfaceCommand<TImage>::Execute(Object * caller, const EventObject & event)
{
  using OptimizerType = RegularStepGradientDescentOptimizer;
  using MultiResolutionRegistrationType = MultiResolutionImageRegistrationMethod<ImageType, ImageType>;

  if (!IterationEvent().CheckEvent(&event) || caller == nullptr)
  {
    return;
  }

  if (const auto * optimizer = dynamic_cast<const OptimizerType *>(caller))
  {
    // An optimizer iteration has ended: progress over all iterations of all levels.
    const double iteration = optimizer->GetCurrentIteration();
    // The iteration index is zero-based, so adding 1 counts the iteration just finished.
    double       progress = iteration + 1.0;
    if (!m_LevelIterations.empty())
    {
      const double iterationsPerLevel = optimizer->GetNumberOfIterations();
      const double numberOfLevels = m_LevelIterations.size();
      // Weights all levels equally, using the current level's count for each. With 3 levels of 10
      // iterations, index 4 at level 1 gives (10 + 4 + 1) / 30 = 0.5.
      progress = (m_CurrentLevel * iterationsPerLevel + iteration + 1.0) / (numberOfLevels * iterationsPerLevel);
    }
    if (m_Method)
    {
      m_Method->UpdateProgress(static_cast<float>(progress));
    }
  }
  else if (auto * registration = dynamic_cast<MultiResolutionRegistrationType *>(caller))
  {
    // A level starts: give the optimizer this level's number of iterations.
    m_CurrentLevel = registration->GetCurrentLevel();
    auto * levelOptimizer = dynamic_cast<OptimizerType *>(registration->GetModifiableOptimizer());
    // A level beyond the end of the table keeps the optimizer's present count.
    if (levelOptimizer != nullptr && m_CurrentLevel < m_LevelIterations.size())
    {
      levelOptimizer->SetNumberOfIterations(m_LevelIterations[m_CurrentLevel]);
    }
  }
}


template <typename TImage>
void
AffineRegistrationInterfaceCommand<TImage>::Execute(const Object * caller, const EventObject & event)
{
  // Casting const away selects the non-const overload; without it this call would recurse
  // endlessly.
  this->Execute(const_cast<Object *>(caller), event);
}
} // end namespace itk

#endif // itkAffineRegistrationInterfaceCommand_hxx
