// The main window's project data controller lives in ../project; the frame
// keeps importing it from here.

export {
  createProjectController,
  initialControllerState,
  type ControllerState,
  type ControllerStatus,
  type ProjectController,
} from '../project/controller';
