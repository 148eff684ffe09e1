// A settings radio group: a caption with the chosen option's note, and one
// option per value (the default marked "默认" where it says so).

export interface RadioOption<T extends string> {
  value: T;
  label: string;
  note: string;
  isDefault?: boolean;
}

export interface RadioGroupProps<T extends string> {
  label: string;
  caption: string;
  value: T;
  options: readonly RadioOption<T>[];
  onChange(value: T): void;
}

export function RadioGroup<T extends string>({ label, caption, value, options, onChange }: RadioGroupProps<T>) {
  const chosen = options.find((o) => o.value === value);
  return (
    <div className="settings-radio">
      <p className="settings-radio__caption">
        <span>{caption}</span>
        {chosen && <span className="settings-radio__note">{chosen.note}</span>}
      </p>
      <div className="settings-radio__options" role="radiogroup" aria-label={label}>
        {options.map((o) => (
          <label key={o.value} className={`settings-radio__option${o.value === value ? ' is-checked' : ''}`}>
            <input type="radio" name={label} value={o.value} checked={o.value === value} onChange={() => onChange(o.value)} />
            <span>{o.label}</span>
            {o.isDefault && <span className="settings-radio__default">默认</span>}
          </label>
        ))}
      </div>
    </div>
  );
}
