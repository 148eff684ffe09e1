// The five-step onboarding wizard, opened only from the settings panel. It
// remembers nothing but its step while open.

import { useState, type ReactNode } from 'react';
import { Icon } from '../look/icons';
import { Dialog } from '../ui/Dialog';

export interface WizardProps {
  projectPath: string | null;
  onChooseProject(): void;
  onOpenScan(): void;
  onClose(): void;
}

interface Step {
  title: string;
  body: ReactNode;
}

function steps({ projectPath, onChooseProject, onOpenScan }: WizardProps): Step[] {
  return [
    {
      title: '任务留在你自己的仓库里',
      body: (
        <>
          <p>清单是一份普通的 VORN.md，跟着代码一起进 Git、一起 review。桌面端只修改它认识的行；文件被删除或移动时会如实报错，而不是猜一个结果。</p>
          <p>这个向导随时可以跳过，跳过不会影响任何功能。</p>
        </>
      ),
    },
    {
      title: '打开一个项目',
      body: (
        <>
          {projectPath !== null ? (
            <>
              <p>
                当前项目：<code className="mono">{projectPath}</code>
              </p>
              <p>换项目会重新递归查找 VORN.md、VORN、VORN.txt；桌面端不会自动创建任何文件。</p>
            </>
          ) : (
            <>
              <p>还没有打开项目。选择一个仓库目录，桌面端会递归查找里面已有的任务文件，保留每项任务的来源。</p>
              <p>
                目录里还没有 VORN.md 时不会静默创建：可以在空状态里显式创建，或先在仓库中运行 <code>vorn init</code>。
              </p>
            </>
          )}
          <button type="button" className="button" onClick={onChooseProject}>
            {projectPath !== null ? '换一个项目' : '选择项目目录'}
          </button>
        </>
      ),
    },
    {
      title: '先扫描仓库里已有的 VORN',
      body: (
        <>
          <p>
            <code>vorn scan</code> 会找出仓库里早已写下、却从未被跟踪的 VORN / FIXME 注释和 checkbox，整理成一份提案。扫描默认只读：不加{' '}
            <code>--import --yes</code> 不会改动任何文件。
          </p>
          <p>这是最快看到这份清单价值的方式，不需要先手动录入任务。</p>
          <button type="button" className="button" onClick={onOpenScan}>
            打开扫描视图
          </button>
        </>
      ),
    },
    {
      title: '让 agent 读到这份清单',
      body: (
        <>
          <p>安装会话钩子后，agent 每次开始工作都会自动读到任务清单，不必再手动粘贴。</p>
          <pre className="wizard__code">
            <code>vorn hooks install</code>
          </pre>
          <p>命令会检测本机已有的 claude / codex / zeb-harness 配置，只写对应的文件，并在修改前先备份。没有配置的 agent 不会被创建目录。</p>
        </>
      ),
    },
    {
      title: '对账：只报告，不改写',
      body: (
        <>
          <p>
            对账引擎用 Git 物证核对任务与代码的实际状态，指出「声称已完成、但代码里没有对应改动」这类不一致。<strong>它只报告，不改写你的完成状态</strong>，每条建议都由你确认。
          </p>
          <p>结构化对账不需要任何密钥，开箱可用。语义对账是可选能力：用你自己的模型 API key（BYOK），请求不经过我们的服务器。</p>
        </>
      ),
    },
  ];
}

export function OnboardingWizard(props: WizardProps) {
  const [index, setIndex] = useState(0);
  const all = steps(props);
  const step = all[index] as Step;
  const last = index === all.length - 1;
  return (
    <Dialog label="引导向导" className="wizard" onClose={props.onClose}>
      <header className="wizard__header">
        <h2>引导向导</h2>
        <span className="wizard__counter">
          第 {index + 1} 步，共 {all.length} 步
        </span>
        <button type="button" className="icon-button" aria-label="关闭引导向导" onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </header>
      <ol className="wizard__marks" aria-hidden="true">
        {all.map((s, i) => (
          <li key={s.title} className={i === index ? 'is-current' : i < index ? 'is-done' : ''} aria-current={i === index ? 'step' : undefined} />
        ))}
      </ol>
      <section className="wizard__step">
        <h3>{step.title}</h3>
        {step.body}
      </section>
      <footer className="wizard__actions">
        <button type="button" className="button wizard__skip" onClick={props.onClose}>
          跳过
        </button>
        <button type="button" className="button" disabled={index === 0} onClick={() => setIndex(index - 1)}>
          上一步
        </button>
        <button type="button" className="button button--solid" onClick={() => (last ? props.onClose() : setIndex(index + 1))}>
          {last ? '完成' : '下一步'}
        </button>
      </footer>
    </Dialog>
  );
}
