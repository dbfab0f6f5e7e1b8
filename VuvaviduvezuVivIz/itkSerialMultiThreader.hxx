/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkSerialMultiThreader_hxx
#define itkSerialMultiThreader_hxx

#include "itkSerialMultiThreader.h"

namespace itk
{
// Calls the stored method in a plain loop, so SetSingleMethod() must come first; with 3 work units
// the method sees WorkUnitID 0, 1, then 2.
inline void
SerialMultiThreader::SingleMethodExecute()
{
  if (this->m_SingleMethod == nullptr)
  {
    itkExceptionMacro(<< "No single method set");
  }
  // One record serves every unit, so the method must not keep its pointer after returning: the
  // next pass overwrites WorkUnitID.
  WorkUnitInfo info{};
  info.NumberOfWorkUnits = this->GetNumberOfWorkUnits();
  info.UserData = this->m_SingleData;
  info.ThreadFunction = this->m_SingleMethod;
  for (ThreadIdType workUnit = 0; workUnit < info.NumberOfWorkUnits; ++workUnit)
  {
    info.WorkUnitID = workUnit;
    info.ThreadExitCode = WorkUnitInfo::ThreadExitCodeEnum::SUCCESS;
    this->m_SingleMethod(&info);
  }
}

inline void
SerialMultiThreader::SetSingleMethod(ThreadFunctionType function, void * data)
{
  // Only the pointers are stored, so data must outlive SingleMethodExecute(); a null function is
  // accepted here and throws there.
  this->m_SingleMethod = function;
  this->m_SingleData = data;
}

inline void
SerialMultiThreader::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Work units run on the calling thread, first to last" << std::endl;
}
} // end namespace itk

#endif // itkSerialMultiThreader_hxx
