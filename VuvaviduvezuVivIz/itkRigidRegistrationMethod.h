/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkRigidRegistrationMethod_h
#define itkRigidRegistrationMethod_h

#include "itkRegistrationMethod.h"
#include "itkEuler3DTransform.h"
#include "itkImageRegistrationMethod.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMattesMutualInformationImageToImageMetric.h"
#include "itkPowellOptimizer.h"

namespace itk
{
/** \class RigidRegistrationMethod
 * \brief Rigid registration (three Euler angles and a translation) in a single resolution.
 *
 * Mattes mutual information (20 histogram bins, 10000 fixed-image samples) with linear
 * interpolation of the moving image, searched by Powell's direction-set optimizer (step length 1,
 * at most 200 iterations, step tolerance 0.01, value tolerance 0.1, minimising). The search starts
 * from the transform that superimposes the geometric centres of the two images; its rotation
 * angles carry over from the previous run of the same object.
 *
 * The run prints "Launching registration ... " before the search and the six found parameters
 * after it on the standard output. The result is the method's own Euler transform, which a later
 * run changes in place.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT RigidRegistrationMethod : public RegistrationMethod<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(RigidRegistrationMethod);

  /** Standard class type aliases. */
  using Self = RigidRegistrationMethod;
  using Superclass = RegistrationMethod<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(RigidRegistrationMethod, RegistrationMethod);

  using typename Superclass::ImagePointer;
  using typename Superclass::ImageType;
  using typename Superclass::ParametersType;
  using typename Superclass::TransformPointer;
  using typename Superclass::TransformType;

  using MetricType = MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
  using RigidTransformType = Euler3DTransform<double>;
  using OptimizerType = PowellOptimizer;
  using InterpolatorType = LinearInterpolateImageFunction<ImageType, double>;
  using ImageRegistrationType = ImageRegistrationMethod<ImageType, ImageType>;

  /** The Powell optimizer, for observers of its iterations. */
  itkGetConstObjectMacro(Optimizer, OptimizerType);

  /** Check that both images are present and release the previous result. */
  void
  Initialize() override;

protected:
  RigidRegistrationMethod() = default;
  ~RigidRegistrationMethod() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Wire and configure the components, start at the geometric centres and run the registration. */
  void
  GenerateData() override;

private:
  typename MetricType::Pointer            m_Metric{ MetricType::New() };
  typename RigidTransformType::Pointer    m_RigidTransform{ RigidTransformType::New() };
  typename OptimizerType::Pointer         m_Optimizer{ OptimizerType::New() };
  typename InterpolatorType::Pointer      m_Interpolator{ InterpolatorType::New() };
  typename ImageRegistrationType::Pointer m_Registration{ ImageRegistrationType::New() };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkRigidRegistrationMethod.hxx"
#endif

#endif // itkRigidRegistrationMethod_h
