#pragma once
// The detector's callbacks as Qt signals, and the two ways the Avnera code
// opens a device: by its interface path, or through the detector.

#include "abstracthiddevice.h"
#include "DeviceDetector.h"

#include <QMetaType>
#include <QObject>

#include <memory>
#include <string>

// A copy of the detector's record, made inside the callback and shared by the
// receivers of one emission: the detector's own record may be gone by the time
// a queued slot runs. Devices are told apart by `path`.
using DeviceInstancePtr = std::shared_ptr<const DeviceInstance>;
Q_DECLARE_METATYPE(DeviceInstancePtr)

class DeviceListener : public QObject, public DeviceDetectorListener {
    Q_OBJECT
public:
    explicit DeviceListener(QObject* parent);
    ~DeviceListener() override;

    void deviceArrived(DeviceInstance* instance) override;
    void deviceRemoved(DeviceInstance* instance) override;
    void deviceHandleChanged(DeviceInstance* instance, void* oldHandle, void* newHandle) override;
    void deviceEnumerationComplete(int count) override;

signals:
    void deviceArrived(DeviceInstancePtr instance);
    void deviceRemoved(DeviceInstancePtr instance);
    void deviceHandleChanged(DeviceInstancePtr instance, void* oldHandle, void* newHandle);
    // Named apart from the callback, which has the same arguments.
    void deviceEnumerationCompleted(int count);
};

// Opens the interface path in inline request mode; empty when it does not open.
std::shared_ptr<AbstractHidDevice> openHidDevice(const std::wstring& path, AccessFlags access, ShareFlags share);

// Opens a detected device through the detector, in inline request mode; empty
// (after a warning) when the detector refuses. The device keeps the detector
// alive and gives its handle back to it when the last reference goes.
std::shared_ptr<AbstractHidDevice> openDetectedDevice(std::shared_ptr<DeviceDetector> detector,
                                                      const DeviceInstancePtr& instance, AccessFlags access,
                                                      ShareFlags share);
