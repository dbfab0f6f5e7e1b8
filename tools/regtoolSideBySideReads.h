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
//   first use and files them in an index that has no lock: they are made before the second reader starts;
// - ITK's factories make an instance of every image IO to find the one for a file, some constructors set
//   their library's state, and ITK's NIfTI IO keeps a string of the process while it reads a header: both
//   headers are read on the calling thread, the fixed image's first, before any voxel;
// - the voxels must then be read by libraries that keep their state per file: those of ITK's NIfTI and
//   MetaImage readers do; HDF5's, among others, is not built for two threads, so other formats are read one
//   after the other.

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
/** Whether the image IO keeps all its state per file. */
inline bool
keepsItsStatePerFile(const itk::ImageIOBase * imageIO)
{
  if (imageIO == nullptr)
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

/** Reads the reader's header, then starts its update (the voxels) on a thread of its own, for the caller to
 * update `otherReader`, whose header the caller read, meanwhile. The future gives back what the header's read
 * or the update threw, so that the caller tells it when it would have read the file. An invalid future
 * (nothing read, nothing started) where the files may not be read side by side or where no thread can be
 * started: the caller updates the reader itself. */
template <typename TReader>
std::future<void>
startReadingBeside(TReader * reader, TReader * otherReader)
{
  if (!keepsItsStatePerFile(otherReader->GetImageIO()))
  {
    return {};
  }
  const itk::ImageIOBase::Pointer readerIO =
    itk::ImageIOFactory::CreateImageIO(reader->GetFileName().c_str(), itk::IOFileModeEnum::ReadMode);
  if (!keepsItsStatePerFile(readerIO))
  {
    return {};
  }
  // The reader is given the image IO just found, which its factories would find again.
  reader->SetImageIO(readerIO);
  try
  {
    reader->UpdateOutputInformation();
  }
  catch (...)
  {
    std::promise<void> failed;
    failed.set_exception(std::current_exception());
    return failed.get_future();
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
