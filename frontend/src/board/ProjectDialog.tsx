// "打开项目" in a browser: a web page may not open local folders, so the
// dialog explains that and offers to open another local project service in a
// new tab.

import { useState } from 'react';
import { Dialog } from '../ui/Dialog';
import { DEFAULT_SERVICE_ADDRESS, SERVICE_ADDRESS_INVALID, isLocalServiceAddress } from './quick-add';

export interface ProjectDialogProps {
  /** Connected to a project service (else the page shows demo data). */
  service: boolean;
  /** The served project's name or path, when the service told it. */
  project: string | null;
  onClose(): void;
}

export function ProjectDialog({ service, project, onClose }: ProjectDialogProps) {
  const [address, setAddress] = useState(DEFAULT_SERVICE_ADDRESS);
  const valid = isLocalServiceAddress(address);
  return (
    <Dialog label="打开项目" className="project-dialog" onClose={onClose}>
      <h2>打开项目</h2>
      <p>
        {service
          ? '浏览器使用服务端启动时指定的项目，不允许网页任意打开本机目录。切换项目请使用桌面端，或在目标仓库启动另一个项目服务。'
          : '当前页面显示的是演示数据，没有连接项目服务；浏览器不能打开本机目录。请使用桌面端，或在目标仓库启动项目服务后打开它的地址。'}
      </p>
      {project !== null && <p className="project-dialog__served mono">服务端项目：{project}</p>}
      <label className="project-dialog__field">
        <span>本机项目服务地址</span>
        <input
          type="url"
          value={address}
          aria-invalid={valid ? undefined : 'true'}
          spellCheck={false}
          onChange={(event) => setAddress(event.target.value)}
        />
      </label>
      {valid ? (
        <a className="button" href={address.trim()} target="_blank" rel="noopener noreferrer">
          打开本机项目服务
        </a>
      ) : (
        <p className="project-dialog__error" role="alert">
          {SERVICE_ADDRESS_INVALID}
        </p>
      )}
      <p className="project-dialog__note">在新标签页打开，不替换当前项目。若服务未启动，新标签页会显示连接失败；当前页面的数据保持不变。</p>
      <div className="project-dialog__actions">
        <button type="button" className="button" onClick={onClose}>
          取消
        </button>
      </div>
    </Dialog>
  );
}
