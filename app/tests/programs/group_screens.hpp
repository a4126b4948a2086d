// The groups sheet's and the group conversation's states for the screen
// renderer, each on the fake platform and a scripted stand-in agent.
#pragma once

#include <QDir>
#include <QImage>

#include <functional>

class QWidget;

// Renders every state into `output` with `capture`; returns the failures.
int renderGroupScreens(const QDir& output, const std::function<QImage(QWidget&)>& capture);
