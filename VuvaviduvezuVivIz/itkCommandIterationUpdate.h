/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkCommandIterationUpdate_h
#define itkCommandIterationUpdate_h

#include "itkCommand.h"
#include "itkEventObject.h"
#include "itkProcessObject.h"

namespace itk
{
/** \class CommandIterationUpdate
 * \brief Relays the progress of an observed process object to a target process object.
 *
 * Attach the command to a method or a filter with AddObserver(ProgressEvent(), command) and
 * give it the object whose progress should follow, with SetProcessObject(). On every
 * ProgressEvent raised by a process object the target's UpdateProgress() receives the
 * caller's current progress. Other events, callers that are not process objects and a
 * command without a target are ignored.
 *
 * The command holds a counted reference to its target, so the target lives at least as long
 * as the observed object keeps the command in its observer list.
 *
 * \ingroup RegistrationFramework
 */
class CommandIterationUpdate : public Command
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(CommandIterationUpdate);

  /** Standard class type aliases. */
  using Self = CommandIterationUpdate;
  using Superclass = Command;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. The class keeps Command's GetNameOfClass(). */
  itkNewMacro(Self);

  /** Set the process object whose progress follows the observed object. Default is none. */
  void
  SetProcessObject(ProcessObject * processObject)
  {
    m_ProcessObject = processObject;
  }

  /** Copy the caller's progress into the target on a ProgressEvent. */
  void
  Execute(Object * caller, const EventObject & event) override
  {
    this->Execute(static_cast<const Object *>(caller), event);
  }

  /** Same as the non-const form. */
  void
  Execute(const Object * caller, const EventObject & event) override
  {
    if (!ProgressEvent().CheckEvent(&event) || caller == nullptr || m_ProcessObject.IsNull())
    {
      return;
    }
    const auto * processObject = dynamic_cast<const ProcessObject *>(caller);
    if (processObject == nullptr)
    {
      return;
    }
    m_ProcessObject->UpdateProgress(processObject->GetProgress());
  }

protected:
  CommandIterationUpdate() = default;
  ~CommandIterationUpdate() override = default;

private:
  ProcessObject::Pointer m_ProcessObject;
};
} // end namespace itk

#endif // itkCommandIterationUpdate_h
