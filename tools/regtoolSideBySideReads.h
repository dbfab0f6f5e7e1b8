/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolSideBySideReads_h
#define regtoolSideBySideReads_h

// Reading the moving image on a thread of its own while the fixed image is read.
//
// The reads of two compressed images take a third of a run of the accurate mode on a 1 mm brain, and each
// uses one core: side by side, they end in little more than the time of the longer one. ITK's readers may
// run at once only where nothing they share is made or changed while they run:
// - ITK makes some process-wide objects (the pipeline's release-data flag, the MetaImage precision, ...) on
//   first use and files them in an index that has no lock: they are made here, on the calling thread,
//   before the second reader starts;
// - each format's library must keep its state per file: ITK's NIfTI and MetaImage readers do; HDF5, among
//   others, is not built for two threads, so other formats are read one after the other.
// Each reader's image IO is chosen by ITK's factories before the reads start, on the calling thread, and
// again by the reader itself.

#include "itkDataObject.h"
#include "itkImageIOFactory.h"
#include "itkMetaImageIO.h"
#include "itkObject.h"
#include "itkOutputWindow.h"

#include <cstring>
#include <future>
#include <string>
#include <system_error>

namespace regtool_reads
{
/** Whether the reader ITK's factories choose for the file keeps all its state per file. */
inline bool
hasReaderOfItsOwn(const std::string & path)
{
  const itk::ImageIOBase::Pointer imageIO =
    itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::IOFileModeEnum::ReadMode);
  if (imageIO.IsNull())
  {
    return false;
  }
  const char * const name = imageIO->GetNameOfClass();
  return std::strcmp(name, "NiftiImageIO") == 0 || std::strcmp(name, "MetaImageIO") == 0;
}

/** Makes the process-wide objects that ITK's readers make on first use. */
inline void
makeReadersSharedObjects()
{
  itk::DataObject::GetGlobalReleaseDataFlag();
  itk::Object::GetGlobalWarningDisplay();
  itk::MetaImageIO::GetDefaultDoublePrecision();
  itk::OutputWindow::GetInstance();
}

/** Starts `reader->Update()` on a thread of its own, where both files may be read side by side: the future
 * then gives back what the update threw. An invalid future (nothing started) where they may not, or where no
 * thread can be started: the caller updates the reader itself. */
template <typename TReader>
std::future<void>
startReadingBeside(TReader * reader, const std::string & otherPath)
{
  if (!hasReaderOfItsOwn(reader->GetFileName()) || !hasReaderOfItsOwn(otherPath))
  {
    return {};
  }
  makeReadersSharedObjects();
  try
  {
    return std::async(std::launch::async, [reader] { reader->Update(); });
  }
  catch (const std::system_error &)
  {
    return {};
  }
}
} // namespace regtool_reads

#endif // regtoolSideBySideReads_h
