/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAffineRegistrationInterfaceCommand_h
#define itkAffineRegistrationInterfaceCommand_h

#include "itkCommand.h"

#include <vector>

namespace itk
{
template <typename TImage>
class ITK_TEMPLATE_EXPORT AffineRegistrationMethod;

/** \class AffineRegistrationInterfaceCommand
 * \brief Observer of the affine registration: per-level iteration counts and progress.
 *
 * Attached for IterationEvent to the regular-step gradient-descent optimizer and to the
 * multi-resolution registration. When a level starts (an event of the registration) it records
 * the level and sets the optimizer's number of iterations to that level's entry of
 * LevelIterations. When an optimizer iteration ends it reports the method's progress as the
 * fraction of all iterations of all levels done so far. Other callers and other events are
 * ignored.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT AffineRegistrationInterfaceCommand : public Command
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AffineRegistrationInterfaceCommand);

  /** Standard class type aliases. */
  using Self = AffineRegistrationInterfaceCommand;
  using Superclass = Command;
  using Pointer = SmartPointer<Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  using ImageType = TImage;
  using MethodType = AffineRegistrationMethod<ImageType>;
  using MethodPointer = SmartPointer<MethodType>;
  using IterationsType = std::vector<unsigned int>;

  /** Handle an iteration event of the optimizer or of the multi-resolution registration. */
  void
  Execute(Object * caller, const EventObject & event) override;

  /** Forwards to the other Execute(). */
  void
  Execute(const Object * caller, const EventObject & event) override;

  /** The pyramid level most recently started. Default is 0. */
  void
  SetCurrentLevel(unsigned int level)
  {
    m_CurrentLevel = level;
  }
  unsigned int
  GetCurrentLevel() const
  {
    return m_CurrentLevel;
  }

  /** The optimizer iterations of each level. Default is empty, which reports progress as the
   * optimizer's iteration count and leaves its number of iterations as it is. */
  void
  SetLevelIterations(const IterationsType & levelIterations)
  {
    m_LevelIterations = levelIterations;
  }
  const IterationsType &
  GetLevelIterations() const
  {
    return m_LevelIterations;
  }

  /** The method whose progress is reported. It is kept alive while this observer exists. */
  void
  SetMethod(MethodType * method)
  {
    m_Method = method;
  }
  MethodType *
  GetMethod() const
  {
    return m_Method.GetPointer();
  }

protected:
  AffineRegistrationInterfaceCommand() = default;
  ~AffineRegistrationInterfaceCommand() override = default;

private:
  unsigned int   m_CurrentLevel{ 0 };
  IterationsType m_LevelIterations;
  MethodPointer  m_Method;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkAffineRegistrationInterfaceCommand.hxx"
#endif

#endif // itkAffineRegistrationInterfaceCommand_h
