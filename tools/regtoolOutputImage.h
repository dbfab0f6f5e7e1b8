/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolOutputImage_h
#define regtoolOutputImage_h

// The registered image written in another pixel type than the float in which it is computed: one of ITK's
// scalar types by name, or the moving image's own type ("input"). Integer types receive each value rounded
// to the nearest integer (halves away from zero) and clamped to the type's range.

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkMacro.h"
#include "itkUnaryGeneratorImageFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace regtool_output
{
/** A pixel type that --output-type names; "input" stands for the moving image's own (no component here). */
struct OutputType
{
  const char *         name;
  itk::IOComponentEnum component;
};

/** The types --output-type knows, in the order the usage lists them. */
inline const std::array<OutputType, 7> &
outputTypes()
{
  using Component = itk::IOComponentEnum;
  static const std::array<OutputType, 7> types{ { { "input", Component::UNKNOWNCOMPONENTTYPE },
                                                  { "uchar", Component::UCHAR },
                                                  { "short", Component::SHORT },
                                                  { "ushort", Component::USHORT },
                                                  { "int", Component::INT },
                                                  { "float", Component::FLOAT },
                                                  { "double", Component::DOUBLE } } };
  return types;
}

/** The type of the name, or nullptr when --output-type does not know it. */
inline const OutputType *
findOutputType(const std::string & name)
{
  const auto & types = outputTypes();
  const auto   found =
    std::find_if(types.begin(), types.end(), [&name](const OutputType & type) { return name == type.name; });
  return found != types.end() ? &*found : nullptr;
}

/** The names --output-type accepts, as the usage and the error message list them ("a, b or c"). */
inline const char *
outputTypeNames()
{
  static const std::string names = []
  {
    std::string  text;
    const auto & types = outputTypes();
    for (std::size_t index = 0; index < types.size(); ++index)
    {
      text += (index == 0 ? "" : index + 1 == types.size() ? " or " : ", ") + std::string(types[index].name);
    }
    return text;
  }();
  return names.c_str();
}

/** Whether --output-type knows the name. */
inline bool
isOutputTypeName(const std::string & name)
{
  return findOutputType(name) != nullptr;
}

/** The value in TPixel: rounded and clamped for an integer type, converted for a floating-point one. */
template <typename TPixel>
TPixel
roundedAndClamped(double value)
{
  if constexpr (std::is_floating_point_v<TPixel>)
  {
    return static_cast<TPixel>(value);
  }
  else
  {
    constexpr auto lowest = std::numeric_limits<TPixel>::lowest();
    constexpr auto highest = std::numeric_limits<TPixel>::max();
    if (!(value > static_cast<double>(lowest)))
    {
      return lowest;
    }
    if (value >= static_cast<double>(highest))
    {
      return highest;
    }
    return static_cast<TPixel>(std::round(value));
  }
}

/** Writes the image with every voxel converted to TPixel. */
template <typename TPixel, typename TImage>
void
writeConverted(const TImage * image, const std::string & path)
{
  using OutputImageType = itk::Image<TPixel, TImage::ImageDimension>;
  using ConverterType = itk::UnaryGeneratorImageFilter<TImage, OutputImageType>;
  auto converter = ConverterType::New();
  converter->SetFunctor([](const typename TImage::PixelType & value) { return roundedAndClamped<TPixel>(value); });
  converter->SetInput(image);
  auto writer = itk::ImageFileWriter<OutputImageType>::New();
  writer->SetFileName(path);
  writer->SetInput(converter->GetOutput());
  writer->Update();
}

/** Writes the image in the pixel type named by --output-type; "input" is the moving image's component type,
 * as its image IO read it. */
template <typename TImage>
void
writeImageAs(const TImage * image, const std::string & typeName, itk::IOComponentEnum inputComponent,
             const std::string & path)
{
  using Component = itk::IOComponentEnum;
  const OutputType * type = findOutputType(typeName);
  if (type == nullptr)
  {
    itkGenericExceptionMacro(<< "Unknown output pixel type \"" << typeName << "\"");
  }
  const Component component = type->component == Component::UNKNOWNCOMPONENTTYPE ? inputComponent : type->component;

  switch (component)
  {
    case Component::UCHAR:
      return writeConverted<unsigned char>(image, path);
    case Component::CHAR:
      return writeConverted<signed char>(image, path);
    case Component::USHORT:
      return writeConverted<unsigned short>(image, path);
    case Component::SHORT:
      return writeConverted<short>(image, path);
    case Component::UINT:
      return writeConverted<unsigned int>(image, path);
    case Component::INT:
      return writeConverted<int>(image, path);
    case Component::ULONG:
      return writeConverted<unsigned long>(image, path);
    case Component::LONG:
      return writeConverted<long>(image, path);
    case Component::ULONGLONG:
      return writeConverted<unsigned long long>(image, path);
    case Component::LONGLONG:
      return writeConverted<long long>(image, path);
    case Component::FLOAT:
      return writeConverted<float>(image, path);
    case Component::DOUBLE:
      return writeConverted<double>(image, path);
    default:
      itkGenericExceptionMacro(<< "The moving image's pixel type "
                               << itk::ImageIOBase::GetComponentTypeAsString(inputComponent)
                               << " cannot be written; --output-type=float writes the registered image as float");
  }
}
} // namespace regtool_output

#endif // regtoolOutputImage_h
