// Checks Kubernetes manifests offline: each document against the schema of its kind
// (kubernetes-models: types, required fields, formats), then what no schema of one object
// can see, how the objects of a file refer to each other.
//   node check-manifest.mjs FILE...
// One line per document, "ok KIND/NAME" or "invalid KIND/NAME: why"; the exit status is 1
// when any document is invalid.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

// The module of kubernetes-models that holds an apiVersion's kinds: "v1" and "apps/v1".
async function modelOf(apiVersion, kind) {
  const models = await import(`kubernetes-models/${apiVersion}`).catch(() => null);
  return models?.[kind] ?? null;
}

function schemaErrors(model, object) {
  try {
    new model(object).validate();
    return [];
  } catch (error) {
    const details = error.errors ?? [];
    return details.length ? details.map((e) => `${e.instancePath || "/"} ${e.message}`) : [String(error.message)];
  }
}

function matches(selector, labels) {
  return Object.entries(selector ?? {}).every(([key, value]) => labels?.[key] === value);
}

function podTemplates(objects) {
  return objects.filter((o) => o.spec?.template?.spec).map((o) => ({ owner: o, pod: o.spec.template }));
}

// What the objects of one file promise each other: a Service selects some pod template and
// names one of its ports, a workload's selector matches its own pods, a volume's Secret or
// ConfigMap is there, a probe's named port exists.
function referenceErrors(object, objects) {
  const errors = [];
  const named = (kind, name) => objects.some((o) => o.kind === kind && o.metadata?.name === name);
  if (object.kind === "Service" && object.spec?.selector) {
    const selected = podTemplates(objects).filter(({ pod }) => matches(object.spec.selector, pod.metadata?.labels));
    if (!selected.length) errors.push("its selector matches no pod template of the file");
    for (const port of object.spec.ports ?? []) {
      if (typeof port.targetPort !== "string") continue;
      const found = selected.some(({ pod }) =>
        pod.spec.containers.some((c) => (c.ports ?? []).some((p) => p.name === port.targetPort)),
      );
      if (!found) errors.push(`targetPort ${port.targetPort} names no port of the pods it selects`);
    }
  }
  const template = object.spec?.template;
  if (template?.spec) {
    if (object.spec.selector?.matchLabels && !matches(object.spec.selector.matchLabels, template.metadata?.labels))
      errors.push("its selector does not match its own pod template's labels");
    for (const volume of template.spec.volumes ?? []) {
      if (volume.secret && !volume.secret.optional && !named("Secret", volume.secret.secretName))
        errors.push(`volume ${volume.name} names the Secret ${volume.secret.secretName}, which the file lacks`);
      if (volume.configMap && !volume.configMap.optional && !named("ConfigMap", volume.configMap.name))
        errors.push(`volume ${volume.name} names the ConfigMap ${volume.configMap.name}, which the file lacks`);
    }
    for (const container of template.spec.containers ?? []) {
      const ports = new Set((container.ports ?? []).map((p) => p.name));
      const volumes = new Set((template.spec.volumes ?? []).map((v) => v.name));
      for (const mount of container.volumeMounts ?? []) {
        if (!volumes.has(mount.name)) errors.push(`container ${container.name} mounts ${mount.name}, no volume of the pod`);
      }
      for (const probe of ["startupProbe", "readinessProbe", "livenessProbe"]) {
        const port = container[probe]?.httpGet?.port;
        if (typeof port === "string" && !ports.has(port))
          errors.push(`${probe} of ${container.name} names the port ${port}, which the container lacks`);
      }
    }
  }
  return errors;
}

let invalid = 0;
for (const file of process.argv.slice(2)) {
  const documents = parseAllDocuments(readFileSync(file, "utf8"));
  const objects = [];
  for (const document of documents) {
    if (document.errors.length) {
      console.log(`invalid ${file}: ${document.errors[0].message}`);
      invalid++;
      continue;
    }
    const object = document.toJS();
    if (object !== null) objects.push(object);
  }
  for (const object of objects) {
    const name = `${object.kind}/${object.metadata?.name ?? "?"}`;
    const model = await modelOf(object.apiVersion, object.kind);
    const errors = model
      ? [...schemaErrors(model, object), ...referenceErrors(object, objects)]
      : [`no kind ${object.kind} in ${object.apiVersion}`];
    if (errors.length) {
      console.log(`invalid ${name}: ${errors.join("; ")}`);
      invalid++;
    } else {
      console.log(`ok ${name}`);
    }
  }
}
process.exit(invalid ? 1 : 0);
