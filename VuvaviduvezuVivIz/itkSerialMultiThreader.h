/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkSerialMultiThreader_h
#define itkSerialMultiThreader_h

#include "itkMultiThreaderBase.h"

namespace itk
{
/** \class SerialMultiThreader
 * \brief A multithreader that runs its work units one after the other on the calling thread.
 *
 * A computation split into work units gives the same results whichever thread runs each unit, as long as
 * the units and the order in which their results are combined stay the same. When each unit is small, the
 * threads of ITK's pool cost more in waking and waiting than they save: this multithreader keeps the same
 * units, and so the same results, and runs them in order of their numbers without another thread. Several
 * such computations, each on a thread of its own, then run side by side without waiting for each other.
 *
 * An exception thrown by a work unit leaves SingleMethodExecute() at once; the units after it do not run.
 *
 * \ingroup ITKCommon
 */
class SerialMultiThreader : public MultiThreaderBase
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SerialMultiThreader);

  /** Standard class type aliases. */
  using Self = SerialMultiThreader;
  using Superclass = MultiThreaderBase;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information. */
  itkTypeMacro(SerialMultiThreader, MultiThreaderBase);

  /** Runs the single method once for each work unit, first to last, on the calling thread. */
  void
  SingleMethodExecute() override;

  /** The method that SingleMethodExecute() runs, and the data handed to it in each unit's WorkUnitInfo. */
  void
  SetSingleMethod(ThreadFunctionType function, void * data) override;

protected:
  SerialMultiThreader() = default;
  ~SerialMultiThreader() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;
};
} // end namespace itk

#include "itkSerialMultiThreader.hxx"

#endif // itkSerialMultiThreader_h
